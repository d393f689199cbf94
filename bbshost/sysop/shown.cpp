/*
 * Copies text byte by byte, replacing control bytes to suit the place it will be shown.
 */
#include "bbshost/sysop/shown.h"

#include <cstdio>

#include "caller/cp437.h"

namespace bbshost
{

std::string shown(std::string_view text, shown_to to, std::size_t most)
{
    std::string out;
    for (unsigned char c : text) {
        // most counts output, not input: a control byte in a message adds four characters, such as
        // \x07.
        if (out.size() >= most) {
            out += "...";
            break;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (to != shown_to::message) {
            out += c < 0x20 || c == 0x7F ? '.' : static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    // Converting last keeps the cut from splitting a UTF-8 sequence.
    return to == shown_to::sysop ? caller::cp437_to_utf8(out) : out;
}

} // namespace bbshost
