// The config parser on any text: it either gives settings that fit the host
// data (a system and text folder ending with a backslash, drives A-Z with a
// folder) or refuses the file with "FILE:LINE: " or "FILE: " in front.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bbshost/sysop/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::string path = "/srv/bbs/bbshost.conf";
    try {
        bbshost::config_file config = bbshost::parse_config_text(text, path);
        bbshost::bbs_settings s = bbshost::read_bbs_settings(config);
        if (s.system_dir && (s.system_dir->empty() || s.system_dir->back() != '\\'))
            std::abort();
        if (s.text_dir && (s.text_dir->empty() || s.text_dir->back() != '\\'))
            std::abort();
        for (auto &[letter, folder] : s.drives)
            if (letter < 'A' || letter > 'Z' || folder.empty())
                std::abort();
        if (s.charset && *s.charset != "utf8" && *s.charset != "cp437")
            std::abort();
    } catch (const bbshost::config_error &e) {
        if (e.message.compare(0, path.size() + 1, path + ":") != 0)
            std::abort(); // the message says which file
    }
    return 0;
}
