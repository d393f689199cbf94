// Caller text and screen files as the caller's terminal must receive them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace caller
{

// The caller's text: colour codes to ANSI, 0x0C to clear and home, \n to
// CR LF, other control bytes shown harmless, CP437 to UTF-8 when utf8.
std::string translate_caller_text(std::string_view text, bool utf8, bool ansi);
// A screen file: its control bytes and escape sequences kept, CP437 to
// UTF-8 when utf8, up to a DOS end-of-file mark (0x1A), after which a screen
// file may hold a SAUCE record.
std::string translate_screen(std::string_view bytes, bool utf8);

// Bytes 0x01-0x07 in caller text pick a colour; 0x0C clears the screen.
constexpr bool is_colour_code(unsigned char c)
{
    return c >= 0x01 && c <= 0x07;
}
constexpr unsigned char clear_code = 0x0C;

// Where a screen file ends: at DOS's end-of-file mark (0x1A), after which
// a SAUCE record may follow; else at its end.
std::size_t screen_end(std::string_view bytes);

// The colour of codes 0x01-0x07 (index 1-7) as an ANSI sequence.
extern const char *const ansi_palette[8];
// Back to the terminal's own colours.
extern const char ansi_reset[];

} // namespace caller
