// The C escapes of --input on any text: nothing for a bad escape, else keys
// no longer than the text, and text without a backslash as it is.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bbshost/sysop/node_options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    auto keys = bbshost::unescape(text);
    if (keys && keys->size() > text.size())
        std::abort();
    if (text.find('\\') == std::string::npos && (!keys || *keys != text))
        std::abort();
    return 0;
}
