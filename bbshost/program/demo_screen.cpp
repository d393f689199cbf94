/*
 * Turns a caller's byte stream into a list of finished screens. Fed bytes draw on one screen; a
 * clear saves the drawn picture as coloured text in a waiting list, and taking the screens empties
 * that list and adds the picture still showing. Colour is removed from saved screens only when
 * they are taken.
 */
#include "bbshost/program/demo_screen.h"

#include "caller/cp437.h"

namespace bbshost
{

namespace
{

bool blank(const pc::text_screen &screen)
{
    for (const auto &row : screen.cells)
        for (const pc::cell &c : row)
            if (c.character != ' ' && c.character != 0)
                return false;
    return true;
}

} // namespace

caller_screen::caller_screen()
{
    ansi_.on_clear([this](const pc::text_screen &s) {
        if (ansi_.drawn() && !blank(s))
            wiped_.push_back(render(s, true));
    });
}

void caller_screen::feed(std::string_view bytes)
{
    ansi_.feed(screen_, bytes);
}

std::string caller_screen::render(bool colour) const
{
    return render(screen_, colour);
}

std::string caller_screen::render(const pc::text_screen &screen, bool colour)
{
    std::vector<std::string> lines;
    for (const auto &row : screen.cells) {
        // Trailing blanks go whatever their attribute, so a coloured bar of spaces at a row's end
        // is lost.
        int end = columns;
        while (end > 0 && (row[end - 1].character == ' ' || row[end - 1].character == 0))
            --end;
        std::string line;
        std::string current;
        for (int c = 0; c < end; ++c) {
            std::string attribute = pc::sgr_parameters(row[c].attribute);
            if (colour && attribute != current) {
                current = attribute;
                // Each change starts from a reset, so nothing of the previous attribute lingers;
                // an empty attribute gives plain ESC[0m.
                line += "\x1b[0" + (current.empty() ? "" : current.substr(1)) + "m";
            }
            line += caller::cp437_glyph(row[c].character);
        }
        if (colour && !current.empty())
            line += "\x1b[0m";
        lines.push_back(std::move(line));
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    std::string out;
    for (const auto &l : lines)
        out += l + "\n";
    return out;
}

std::vector<std::string> caller_screen::take_screens(bool colour)
{
    std::vector<std::string> screens;
    if (colour) {
        screens = std::move(wiped_);
    } else {
        for (const std::string &s : wiped_)
            screens.push_back(strip_escapes(s));
    }
    wiped_.clear();
    if (ansi_.drawn() && !blank(screen_))
        screens.push_back(render(colour));
    // Must follow the drawn() test above; until something new is drawn, the next call won't return
    // this screen again.
    ansi_.forget_drawn();
    return screens;
}

std::string strip_escapes(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1b') {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            // Stops on the final byte, which the loop's own ++i then skips: ESC[0;31mHi leaves Hi.
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E))
                ++i;
        } else {
            ++i;
        }
    }
    return out;
}

} // namespace bbshost
