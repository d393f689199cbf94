// The caller's text translation on any bytes: what reaches the terminal holds
// no control of its own from the data. The only escape sequences are the
// translation's colours and clear screen (ESC [ digits/semicolons m, J or H),
// the only other controls CR LF (and FF after CR LF on a plain terminal);
// on a UTF-8 terminal the text is valid UTF-8 with no C1 control.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "caller/text.h"

namespace
{

bool our_sequence(std::string_view out, size_t &i)
{
    if (i + 1 >= out.size() || out[i + 1] != '[')
        return false;
    size_t j = i + 2;
    while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';'))
        ++j;
    if (j >= out.size() || (out[j] != 'm' && out[j] != 'J' && out[j] != 'H'))
        return false;
    i = j;
    return true;
}

// Length of the UTF-8 sequence at i, 0 when it is not valid or a C1 control.
size_t utf8_length(std::string_view s, size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    unsigned code = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (t & 0x3F);
    }
    if (code >= 0x80 && code <= 0x9F)
        return 0;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    bool utf8 = data[0] & 1, ansi = data[0] & 2;
    std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string out = caller::translate_caller_text(text, utf8, ansi);

    for (size_t i = 0; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c == 0x1B) {
            if (!ansi || !our_sequence(out, i))
                std::abort();
        } else if (c == '\r') {
            if (i + 1 >= out.size() || out[i + 1] != '\n')
                std::abort();
            ++i;
            if (!ansi && i + 1 < out.size() && out[i + 1] == '\x0c')
                ++i;
        } else if (c < 0x20 || c == 0x7F) {
            std::abort();
        } else if (utf8) {
            size_t n = utf8_length(out, i);
            if (n == 0)
                std::abort();
            i += n - 1;
        }
    }
    return 0;
}
