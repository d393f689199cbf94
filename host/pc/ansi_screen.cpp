/*
 * Draws a terminal's byte stream into the cells of a text_screen. feed is a state machine working
 * byte by byte: plain characters go to put, line ends to line_feed, and finished control sequences
 * to control_sequence, which moves the cursor, clears cells or passes colours to select_graphic.
 * The cursor lives in the screen handed in, while the colour, the saved position, the pending wrap
 * and any half-read sequence or character stay in the object. A stream may therefore be cut
 * anywhere between two calls of feed.
 */
#include "host/pc/ansi_screen.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "caller/cp437.h"

namespace pc
{

namespace
{

// ANSI orders its colours red-green-blue, the PC blue-green-red.
constexpr int pc_of_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// A control sequence's parameters, "1;36" as {1, 36}; an empty one is 0.
std::vector<int> numbers(const std::string &parameters)
{
    // The result is never empty: "" gives {0}, so a bare ESC[m resets the colours, and "1;" gives
    // {1, 0}.
    std::vector<int> n;
    for (size_t start = 0; start <= parameters.size();) {
        size_t end = parameters.find(';', start);
        n.push_back(std::atoi(parameters.substr(start, end - start).c_str()));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return n;
}

} // namespace

// Moves down one row and keeps the column; returning to column 0 is left to the carriage return or
// to put. On the last of the rows_ drawn rows the text scrolls up instead, and the screen rows
// below that area stay as they are. The new bottom row is blank in the current colours.
void ansi_screen::line_feed(text_screen &s)
{
    wrap_pending_ = false;
    if (s.cursor_row + 1 < rows_) {
        ++s.cursor_row;
        return;
    }
    std::memmove(&s.cells[0], &s.cells[1], sizeof s.cells[0] * (rows_ - 1));
    for (cell &c : s.cells[rows_ - 1])
        c = {' ', attribute_};
}

// A character in the last column leaves the cursor there and only notes the wrap; the next
// character carries it out. Thus 80 characters followed by CR LF take one row, with no empty row
// after them.
void ansi_screen::put(text_screen &s, std::uint8_t character)
{
    if (wrap_pending_) {
        s.cursor_column = 0;
        line_feed(s);
    }
    s.cells[s.cursor_row][s.cursor_column] = {character, attribute_};
    drawn_ = true;
    if (s.cursor_column == screen_columns - 1)
        wrap_pending_ = true;
    else
        ++s.cursor_column;
}

// Blanks from the first position up to, but not including, to_column on to_row; the rows between
// are cleared in full width. The cursor does not move.
void ansi_screen::clear(text_screen &s, int from_row, int from_column, int to_row, int to_column)
{
    for (int r = from_row; r <= to_row; ++r)
        for (int c = r == from_row ? from_column : 0;
             c < (r == to_row ? to_column : screen_columns); ++c)
            s.cells[r][c] = {' ', attribute_};
}

// Parameters apply from left to right, each to the attribute the one before left: "0;1;36" goes
// 0x07, 0x0F, 0x0B. Bits 0-2 are the foreground, bit 3 bright, bits 4-6 the background, bit 7
// blink. Unknown numbers are skipped.
void ansi_screen::select_graphic(const std::string &parameters)
{
    std::vector<int> n = numbers(parameters);
    for (int p : n) {
        if (p == 0)
            attribute_ = 0x07;
        else if (p == 1)
            attribute_ |= 0x08;
        else if (p == 22)
            attribute_ &= ~0x08;
        else if (p == 5)
            attribute_ |= 0x80;
        else if (p == 25)
            attribute_ &= ~0x80;
        else if (p == 7)
            attribute_ = static_cast<std::uint8_t>((attribute_ & 0x88) | (attribute_ & 0x07) << 4 |
                                                   (attribute_ >> 4 & 0x07));
        else if (p >= 30 && p <= 37)
            attribute_ = static_cast<std::uint8_t>((attribute_ & 0xF8) | pc_of_ansi[p - 30]);
        else if (p == 39)
            attribute_ = static_cast<std::uint8_t>((attribute_ & 0xF8) | 7);
        else if (p >= 90 && p <= 97)
            attribute_ = static_cast<std::uint8_t>((attribute_ & 0xF0) | 0x08 | pc_of_ansi[p - 90]);
        else if (p >= 40 && p <= 47)
            attribute_ = static_cast<std::uint8_t>((attribute_ & 0x8F) | pc_of_ansi[p - 40] << 4);
        else if (p == 49)
            attribute_ &= 0x8F;
    }
}

void ansi_screen::control_sequence(text_screen &s, char final, const std::string &parameters)
{
    if (!parameters.empty() && (parameters[0] == '?' || parameters[0] == '>'))
        return; // private modes: nothing that shows
    if (final == 'm') {
        select_graphic(parameters);
        return;
    }
    std::vector<int> n = numbers(parameters);
    // A missing or zero parameter takes the fallback, so ESC[A moves one row and ESC[5H goes to
    // row 4, column 0, counted from 0.
    auto arg = [&](size_t i, int fallback) { return i < n.size() && n[i] > 0 ? n[i] : fallback; };
    auto to = [&](int r, int c) {
        // Clamped before the cast: three rows up from row 1 is -2, which would otherwise become
        // 254 in the unsigned byte.
        s.cursor_row = static_cast<std::uint8_t>(std::clamp(r, 0, rows_ - 1));
        s.cursor_column = static_cast<std::uint8_t>(std::clamp(c, 0, screen_columns - 1));
        wrap_pending_ = false;
    };
    int row = s.cursor_row, column = s.cursor_column;
    switch (final) {
    case 'A':
        to(row - arg(0, 1), column);
        break;
    case 'B':
        to(row + arg(0, 1), column);
        break;
    case 'C':
        to(row, column + arg(0, 1));
        break;
    case 'D':
        to(row, column - arg(0, 1));
        break;
    case 'H':
    case 'f':
        to(arg(0, 1) - 1, arg(1, 1) - 1);
        break;
    case 'J': {
        int mode = n.empty() ? 0 : n[0];
        // Clearing from the home position to the end wipes everything too, so it counts as a whole
        // clear. on_clear_ must run first, while the old picture is still in the cells.
        if (mode == 2 || mode == 3 || (mode == 0 && row == 0 && column == 0)) {
            if (on_clear_)
                on_clear_(s);
            drawn_ = false;
            clear(s, 0, 0, rows_ - 1, screen_columns);
        } else if (mode == 0) {
            clear(s, row, column, rows_ - 1, screen_columns);
        } else {
            // The cursor's own cell is included, hence column + 1.
            clear(s, 0, 0, row, column + 1);
        }
        break;
    }
    case 'K': {
        int mode = n.empty() ? 0 : n[0];
        // With the cursor in column 10, mode 0 clears columns 10 to 79, mode 1 clears 0 to 10, and
        // mode 2 the whole row.
        clear(s, row, mode == 0 ? column : 0, row, mode == 1 ? column + 1 : screen_columns);
        break;
    }
    case 's':
        saved_row_ = row, saved_column_ = column;
        break;
    case 'u':
        to(saved_row_, saved_column_);
        break;
    default:
        break;
    }
}

void ansi_screen::feed(text_screen &s, std::string_view bytes)
{
    // A screen kept elsewhere (a file, a plug-in's run) may hold a cursor
    // below the rows drawn here.
    if (s.cursor_row >= rows_)
        s.cursor_row = static_cast<std::uint8_t>(rows_ - 1);
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (state_) {
        case state::escape:
            if (c == '[') {
                state_ = state::csi;
                sequence_.clear();
            } else if (c == ']') {
                state_ = state::osc;
            } else {
                if (c == '7')
                    saved_row_ = s.cursor_row, saved_column_ = s.cursor_column;
                else if (c == '8')
                    s.cursor_row = static_cast<std::uint8_t>(saved_row_),
                    s.cursor_column = static_cast<std::uint8_t>(saved_column_);
                state_ = state::text;
            }
            continue;
        case state::csi:
            if (c >= 0x40 && c <= 0x7E) {
                control_sequence(s, static_cast<char>(c), sequence_);
                state_ = state::text;
            } else if (sequence_.size() < 64) {
                // Parameter bytes past 64 are dropped, which bounds the memory an endless sequence
                // can take; its final byte still ends it.
                sequence_ += static_cast<char>(c);
            }
            continue;
        case state::osc:
            // An ESC may begin the two-byte terminator ESC \, so it goes to the escape state,
            // which swallows the backslash.
            if (c == 0x07 || c == 0x1b)
                state_ = c == 0x1b ? state::escape : state::text;
            continue;
        case state::text:
            break;
        }
        if (glyph_left_ > 0) {
            if ((c & 0xC0) == 0x80) {
                glyph_ += static_cast<char>(c);
                if (--glyph_left_ == 0) {
                    // Stays '?' unless the conversion puts a CP437 character in its place.
                    char cp437 = '?';
                    caller::utf8_char_to_cp437(glyph_, cp437);
                    put(s, static_cast<std::uint8_t>(cp437));
                }
                continue;
            }
            // The byte that broke the character is not lost: it goes on below and is handled as a
            // fresh one.
            glyph_left_ = 0;
            put(s, '?'); // a broken character
        }
        if (c == 0x1b) {
            state_ = state::escape;
        } else if (c == '\r') {
            s.cursor_column = 0;
            wrap_pending_ = false;
        } else if (c == '\n') {
            line_feed(s);
        } else if (c == '\b') {
            if (s.cursor_column > 0)
                --s.cursor_column;
            wrap_pending_ = false;
        } else if (c == '\t') {
            // On to the next multiple of 8, at most the last column: 10 goes to 16, 75 to 79. No
            // cells are written.
            s.cursor_column = static_cast<std::uint8_t>(
                std::min(screen_columns - 1, (s.cursor_column / 8 + 1) * 8));
        } else if (c < 0x20 || c == 0x7F) {
            // other controls show nothing
        } else if (c < 0x80 || !utf8_) {
            put(s, c);
        } else if (c >= 0xC2 && c <= 0xF4) {
            glyph_.assign(1, static_cast<char>(c));
            // The lead byte tells how many continuation bytes follow: 0xE2 starts a three-byte
            // character, so 2 are left.
            glyph_left_ = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        } else {
            put(s, '?');
        }
    }
}

} // namespace pc
