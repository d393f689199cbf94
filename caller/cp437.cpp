// CP437 both ways. iconv is opened once for each direction, and only when
// a byte outside ASCII needs it; CP437 is a stateless single-byte code
// page, so one descriptor serves every call.
#include "caller/cp437.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iconv.h>

namespace caller
{

namespace
{

// The glyphs of the bytes iconv gives back as control characters.
constexpr const char *control_glyphs[32] = {
    " ",      "\u263A", "\u263B", "\u2665", "\u2666", "\u2663", "\u2660", "\u2022",
    "\u25D8", "\u25CB", "\u25D9", "\u2642", "\u2640", "\u266A", "\u266B", "\u263C",
    "\u25BA", "\u25C4", "\u2195", "\u203C", "\u00B6", "\u00A7", "\u25AC", "\u21A8",
    "\u2191", "\u2193", "\u2192", "\u2190", "\u221F", "\u2194", "\u25B2", "\u25BC",
};
constexpr const char *delete_glyph = "\u2302";

class converter
{
  public:
    converter(const char *to, const char *from) : cd_(::iconv_open(to, from)) {}
    ~converter()
    {
        if (open())
            ::iconv_close(cd_);
    }
    converter(const converter &) = delete;
    converter &operator=(const converter &) = delete;

    bool open() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts as much as converts; gives false at the first byte that
    // does not, with `in` left at that byte.
    bool convert(std::string_view &in, std::string &out)
    {
        char buffer[1024];
        char *from = const_cast<char *>(in.data());
        size_t from_left = in.size();
        bool whole = true;
        while (from_left > 0) {
            char *to = buffer;
            size_t to_left = sizeof buffer;
            size_t done = ::iconv(cd_, &from, &from_left, &to, &to_left);
            out.append(buffer, static_cast<size_t>(to - buffer));
            if (done == static_cast<size_t>(-1) && errno != E2BIG) {
                ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
                whole = false;
                break;
            }
        }
        in = in.substr(in.size() - from_left);
        return whole;
    }

  private:
    iconv_t cd_;
};

converter &to_utf8()
{
    static converter c("UTF-8", "CP437");
    return c;
}

converter &from_utf8()
{
    static converter c("CP437", "UTF-8");
    return c;
}

// Half of the table: the lower half needs no converter, so that a run
// that shows only ASCII never opens one.
using glyph_half = std::array<std::string, 128>;

// Should the C library lack the code page, the upper half shows as '?'.
glyph_half make_glyphs(bool upper)
{
    glyph_half glyphs;
    for (int i = 0; i < 128; ++i) {
        int b = upper ? 0x80 + i : i;
        if (b < 0x20)
            glyphs[i] = control_glyphs[b];
        else if (b == 0x7F)
            glyphs[i] = delete_glyph;
        else if (b < 0x80)
            glyphs[i] = std::string(1, static_cast<char>(b));
        else if (!to_utf8().open())
            glyphs[i] = "?";
        else {
            char in[1] = {static_cast<char>(b)};
            std::string_view rest(in, 1);
            if (!to_utf8().convert(rest, glyphs[i]))
                glyphs[i] = "?";
        }
    }
    return glyphs;
}

} // namespace

std::size_t utf8_length(unsigned char lead, unsigned char &low, unsigned char &high)
{
    low = 0x80;
    high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
        return 4;
    }
    return 0;
}

bool valid_utf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned char low, high;
        unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t n = lead < 0x80 ? 1 : utf8_length(lead, low, high);
        if (n == 0 || i + n > text.size())
            return false;
        for (size_t k = 1; k < n; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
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

const std::string &cp437_glyph(unsigned char b)
{
    static const glyph_half lower = make_glyphs(false);
    if (b < 0x80)
        return lower[b];
    static const glyph_half upper = make_glyphs(true);
    return upper[b - 0x80];
}

std::string cp437_to_utf8(std::string_view bytes)
{
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) == 0; }))
        return std::string(bytes); // ASCII is the same in both
    if (!to_utf8().open())
        return std::string(bytes); // better raw than nothing
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        if (to_utf8().convert(bytes, out))
            break;
        out += cp437_glyph(static_cast<unsigned char>(bytes[0]));
        bytes.remove_prefix(1);
    }
    return out;
}

bool utf8_char_to_cp437(std::string_view character, char &out)
{
    if (character.empty() || char_length(character[0]) != character.size() ||
        !valid_utf8(character))
        return false;
    if (character.size() == 1) {
        out = character[0];
        return true;
    }
    if (!from_utf8().open())
        return false;
    std::string converted;
    std::string_view in = character;
    if (!from_utf8().convert(in, converted) || converted.size() != 1)
        return false;
    out = converted[0];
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
            text.remove_prefix(length > 0 && length <= text.size() ? length : 1);
        }
    }
    return out;
}

} // namespace caller
