// The PC's character set, CP437, and UTF-8: one table of what the PC shows
// for each byte, used both ways.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace caller
{

// What the PC shows for byte b, as UTF-8: the control bytes 0x00-0x1F and
// 0x7F as their glyphs (0x00 as a blank), the rest as the code page has them.
std::string_view cp437_glyph(unsigned char b);

// The bytes of a UTF-8 character that lead (0x80 or above) starts, 0 when
// it starts none, and the range its second byte must lie in (no overlong
// forms, no surrogates).
std::size_t utf8_length(unsigned char lead, unsigned char &low, unsigned char &high);
// True when text is whole, valid UTF-8.
bool valid_utf8(std::string_view text);

// CP437 bytes as UTF-8; bytes below 0x80 stay as they are (controls too).
std::string cp437_to_utf8(std::string_view bytes);

// UTF-8 text as CP437. A character CP437 lacks, or a byte that is not
// valid UTF-8, becomes `missing`.
std::string utf8_to_cp437(std::string_view text, char missing = '?');

// A whole UTF-8 character as its CP437 byte; false when CP437 lacks it or
// the bytes are not one valid character.
bool utf8_char_to_cp437(std::string_view character, char &out);

} // namespace caller
