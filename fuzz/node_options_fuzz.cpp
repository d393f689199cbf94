// Option parsing on any command line: the bytes split at NULs are the
// words after "bbshost run". It either gives options that fit the host
// data (a name field of 36 bytes, a DOS system folder ending with a
// backslash, a plug-in) or refuses them with a message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bbshost/sysop/node_options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> args = {"bbshost", "run"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    args.push_back(word);
    try {
        bbshost::node_options o = bbshost::parse_node_options(args, 2, true);
        if (o.plugin.empty() || o.plugin[0].empty())
            std::abort();
        const std::string &dir = o.context.system_dir;
        if (dir.size() < 3 || dir[1] != ':' || dir.back() != '\\')
            std::abort();
        if (o.context.nodes < 1)
            std::abort();
    } catch (const bbshost::usage_error &e) {
        if (e.message.empty())
            std::abort();
    }
    return 0;
}
