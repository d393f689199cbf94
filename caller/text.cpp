// Caller text translation and the palette its colour codes stand for.
#include "caller/text.h"

#include <algorithm>

#include "caller/cp437.h"

namespace caller
{

// Chosen to read well on a dark and on a light background: every code
// resets first, so none leaves a background or a blink behind.
const char *const ansi_palette[8] = {
    "",
    "\x1b[0;1;33m", // 1 bright yellow: numbers, the words that matter
    "\x1b[0;1;36m", // 2 bright cyan: callers' names
    "\x1b[0;32m",   // 3 green: labels and punctuation
    "\x1b[0;36m",   // 4 cyan: frames
    "\x1b[0;1;31m", // 5 bright red
    "\x1b[0;1;35m", // 6 bright magenta
    "\x1b[0m",      // 7 the terminal's own text colour
};

const char ansi_reset[] = "\x1b[0m";

namespace
{

const char ansi_clear[] = "\x1b[0m\x1b[2J\x1b[H";

// A control byte that did not come from us, made harmless.
void neutralise(unsigned char c, bool utf8, std::string &out)
{
    if (!utf8)
        out += '.';
    else
        out += cp437_glyph(c);
}

} // namespace

std::string translate_caller_text(std::string_view text, bool utf8, bool ansi)
{
    std::string out;
    size_t run = 0; // start of the printable bytes not yet converted
    auto flush = [&](size_t end) {
        if (end > run) {
            if (utf8)
                out += cp437_to_utf8(text.substr(run, end - run));
            else
                out.append(text.substr(run, end - run));
        }
        run = end + 1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7F)
            continue;
        flush(i);
        if (is_colour_code(c)) {
            if (ansi)
                out += ansi_palette[c];
        } else if (c == clear_code) {
            out += ansi ? ansi_clear : "\r\n\x0c";
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            neutralise(c, utf8, out);
        }
    }
    flush(text.size());
    return out;
}

std::size_t screen_end(std::string_view bytes)
{
    return std::min(bytes.find('\x1a'), bytes.size());
}

std::string translate_screen(std::string_view bytes, bool utf8)
{
    bytes = bytes.substr(0, screen_end(bytes));
    return utf8 ? cp437_to_utf8(bytes) : std::string(bytes);
}

} // namespace caller
