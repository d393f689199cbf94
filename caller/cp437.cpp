// CP437 both ways through one fixed table of what the PC shows for each
// byte. The mapping never changes, so it needs no iconv: a door run then
// loads no code page module (and, linked statically, no second C library).
#include "caller/cp437.h"

#include <algorithm>
#include <array>

namespace caller
{

namespace
{

// The control bytes as their glyphs (0x00 as a blank), the rest as the
// code page has them; the upper half is glibc's IBM437.
constexpr std::array<std::string_view, 256> glyphs = {
    " ",      "\u263A", "\u263B", "\u2665", "\u2666", "\u2663", "\u2660", "\u2022", // 00
    "\u25D8", "\u25CB", "\u25D9", "\u2642", "\u2640", "\u266A", "\u266B", "\u263C", // 08
    "\u25BA", "\u25C4", "\u2195", "\u203C", "\u00B6", "\u00A7", "\u25AC", "\u21A8", // 10
    "\u2191", "\u2193", "\u2192", "\u2190", "\u221F", "\u2194", "\u25B2", "\u25BC", // 18
    " ",      "!",      "\"",     "#",      "$",      "%",      "&",      "'",      // 20
    "(",      ")",      "*",      "+",      ",",      "-",      ".",      "/",      // 28
    "0",      "1",      "2",      "3",      "4",      "5",      "6",      "7",      // 30
    "8",      "9",      ":",      ";",      "<",      "=",      ">",      "?",      // 38
    "@",      "A",      "B",      "C",      "D",      "E",      "F",      "G",      // 40
    "H",      "I",      "J",      "K",      "L",      "M",      "N",      "O",      // 48
    "P",      "Q",      "R",      "S",      "T",      "U",      "V",      "W",      // 50
    "X",      "Y",      "Z",      "[",      "\\",     "]",      "^",      "_",      // 58
    "`",      "a",      "b",      "c",      "d",      "e",      "f",      "g",      // 60
    "h",      "i",      "j",      "k",      "l",      "m",      "n",      "o",      // 68
    "p",      "q",      "r",      "s",      "t",      "u",      "v",      "w",      // 70
    "x",      "y",      "z",      "{",      "|",      "}",      "~",      "\u2302", // 78
    "\u00C7", "\u00FC", "\u00E9", "\u00E2", "\u00E4", "\u00E0", "\u00E5", "\u00E7", // 80
    "\u00EA", "\u00EB", "\u00E8", "\u00EF", "\u00EE", "\u00EC", "\u00C4", "\u00C5", // 88
    "\u00C9", "\u00E6", "\u00C6", "\u00F4", "\u00F6", "\u00F2", "\u00FB", "\u00F9", // 90
    "\u00FF", "\u00D6", "\u00DC", "\u00A2", "\u00A3", "\u00A5", "\u20A7", "\u0192", // 98
    "\u00E1", "\u00ED", "\u00F3", "\u00FA", "\u00F1", "\u00D1", "\u00AA", "\u00BA", // A0
    "\u00BF", "\u2310", "\u00AC", "\u00BD", "\u00BC", "\u00A1", "\u00AB", "\u00BB", // A8
    "\u2591", "\u2592", "\u2593", "\u2502", "\u2524", "\u2561", "\u2562", "\u2556", // B0
    "\u2555", "\u2563", "\u2551", "\u2557", "\u255D", "\u255C", "\u255B", "\u2510", // B8
    "\u2514", "\u2534", "\u252C", "\u251C", "\u2500", "\u253C", "\u255E", "\u255F", // C0
    "\u255A", "\u2554", "\u2569", "\u2566", "\u2560", "\u2550", "\u256C", "\u2567", // C8
    "\u2568", "\u2564", "\u2565", "\u2559", "\u2558", "\u2552", "\u2553", "\u256B", // D0
    "\u256A", "\u2518", "\u250C", "\u2588", "\u2584", "\u258C", "\u2590", "\u2580", // D8
    "\u03B1", "\u00DF", "\u0393", "\u03C0", "\u03A3", "\u03C3", "\u00B5", "\u03C4", // E0
    "\u03A6", "\u0398", "\u03A9", "\u03B4", "\u221E", "\u03C6", "\u03B5", "\u2229", // E8
    "\u2261", "\u00B1", "\u2265", "\u2264", "\u2320", "\u2321", "\u00F7", "\u2248", // F0
    "\u00B0", "\u2219", "\u00B7", "\u221A", "\u207F", "\u00B2", "\u25A0", "\u00A0", // F8
};

} // namespace

// Judges the lead byte alone: 0x80-0xBF only continue a character, 0xC0 and 0xC1 could only start
// overlong forms, and anything above 0xF4 would pass U+10FFFF. ASCII gives 0 as well, so code that
// counts it as one byte tests for it first. low and high are set whatever is returned.
std::size_t utf8_length(unsigned char lead, unsigned char &low, unsigned char &high)
{
    low = 0x80;
    high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // E0 A0 80 is U+0800, the first character that needs three bytes; E0 9F BF would be
        // U+07FF, which fits in two.
        if (lead == 0xE0)
            low = 0xA0;
        // ED 9F BF is U+D7FF; ED A0 80 would already be the surrogate U+D800.
        if (lead == 0xED)
            high = 0x9F;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // F0 90 80 80 is U+10000, the first character that needs four bytes.
        if (lead == 0xF0)
            low = 0x90;
        // F4 8F BF BF is U+10FFFF, the last code point there is.
        if (lead == 0xF4)
            high = 0x8F;
        return 4;
    }
    return 0;
}

// Steps from lead to lead, checking the bytes between; empty text is valid.
bool valid_utf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned char low, high;
        unsigned char lead = static_cast<unsigned char>(text[i]);
        // For ASCII low and high stay unset, which is fine because the inner loop does not run
        // when n is 1.
        size_t n = lead < 0x80 ? 1 : utf8_length(lead, low, high);
        // A length of 0 has to fail here, or i would never advance; a character cut off by the end
        // of text fails before its absent bytes are read.
        if (n == 0 || i + n > text.size())
            return false;
        for (size_t k = 1; k < n; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            // Only the second byte has the narrowed range; later ones just need the top bits 10.
            // In E2 82 AC, 82 lies within 80-BF and AC & C0 is 80, so it passes.
            if (k == 1 ? c < low || c > high : (c & 0xC0) != 0x80)
                return false;
        }
        i += n;
    }
    return true;
}

namespace
{

// The bytes of the UTF-8 character that lead starts, 0 for none.
size_t char_length(char lead)
{
    unsigned char low, high;
    unsigned char c = static_cast<unsigned char>(lead);
    return c < 0x80 ? 1 : utf8_length(c, low, high);
}

} // namespace

std::string_view cp437_glyph(unsigned char b)
{
    // An unsigned char cannot index outside the 256 entries, and the view points at a literal, so
    // it stays valid.
    return glyphs[b];
}

std::string cp437_to_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        // Where plain char is signed, 0x82 would be negative: it would pass the test below and
        // never reach the table. Unsigned, it gives U+00E9, the two bytes C3 A9.
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x80)
            out += c; // controls too: they are the text's own
        else
            out += glyphs[b];
    }
    return out;
}

bool utf8_char_to_cp437(std::string_view character, char &out)
{
    // The empty test guards character[0]; the length must then match exactly, so two characters in
    // a row are refused, and valid_utf8 checks the bytes after the lead. out is left alone
    // whenever the result is false.
    if (character.empty() || char_length(character[0]) != character.size() ||
        !valid_utf8(character))
        return false;
    if (character.size() == 1) {
        out = character[0];
        return true;
    }
    // Only the upper half is searched, so the glyphs of control bytes, such as U+263A for 0x01,
    // count as lacking and text never turns into a control byte this way.
    auto upper = std::find(glyphs.begin() + 0x80, glyphs.end(), character);
    if (upper == glyphs.end())
        return false;
    // Counted from the start of the table, not from 0x80, the position is the byte itself: U+00E9
    // is found at 130, which is 0x82.
    out = static_cast<char>(upper - glyphs.begin());
    return true;
}

std::string utf8_to_cp437(std::string_view text, char missing)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        size_t length = char_length(text[0]);
        char c;
        if (length > 0 && length <= text.size() && utf8_char_to_cp437(text.substr(0, length), c)) {
            out += c;
            text.remove_prefix(length);
        } else {
            out += missing;
            // At least one byte goes each time, so the loop ends. U+20AC (E2 82 AC) is skipped
            // whole for one `missing`; a trailing E2 82 is shorter than its lead claims and gives
            // two, one per byte.
            text.remove_prefix(length > 0 && length <= text.size() ? length : 1);
        }
    }
    return out;
}

} // namespace caller
