#include "bbshost/program/demo_screen.h"

#include <algorithm>
#include <cstdlib>

namespace bbshost
{

caller_screen::caller_screen() : cells_(rows, std::vector<cell>(columns)) {}

bool caller_screen::blank() const
{
    for (const auto &row : cells_)
        for (const cell &c : row)
            if (c.glyph != " ")
                return false;
    return true;
}

void caller_screen::line_feed()
{
    wrap_pending_ = false;
    if (++row_ < rows)
        return;
    row_ = rows - 1;
    cells_.erase(cells_.begin());
    cells_.emplace_back(columns);
}

void caller_screen::put(const std::string &glyph)
{
    if (wrap_pending_) {
        column_ = 0;
        line_feed();
    }
    cells_[row_][column_] = {glyph, attribute_};
    drawn_ = true;
    if (column_ == columns - 1)
        wrap_pending_ = true;
    else
        ++column_;
}

void caller_screen::clear(int from_row, int from_column, int to_row, int to_column)
{
    for (int r = from_row; r <= to_row; ++r)
        for (int c = r == from_row ? from_column : 0; c < (r == to_row ? to_column : columns); ++c)
            cells_[r][c] = {" ", attribute_};
}

void caller_screen::select_graphic(const std::string &parameters)
{
    // Kept as the parameters that set it since the last reset, so that the
    // rendering repeats exactly what the terminal was told.
    size_t start = 0;
    while (start <= parameters.size()) {
        size_t end = parameters.find(';', start);
        std::string p = parameters.substr(start, end == std::string::npos ? end : end - start);
        if (p.empty() || p == "0")
            attribute_.clear();
        else
            attribute_ += (attribute_.empty() ? "" : ";") + p;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

void caller_screen::control_sequence(char final, const std::string &parameters)
{
    if (!parameters.empty() && (parameters[0] == '?' || parameters[0] == '>'))
        return; // private modes: nothing that shows
    std::vector<int> n;
    size_t start = 0;
    while (start <= parameters.size()) {
        size_t end = parameters.find(';', start);
        n.push_back(std::atoi(parameters.substr(start, end - start).c_str()));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    auto arg = [&](size_t i, int fallback) { return i < n.size() && n[i] > 0 ? n[i] : fallback; };
    auto to = [&](int r, int c) {
        row_ = std::clamp(r, 0, rows - 1);
        column_ = std::clamp(c, 0, columns - 1);
        wrap_pending_ = false;
    };
    switch (final) {
    case 'A':
        to(row_ - arg(0, 1), column_);
        break;
    case 'B':
        to(row_ + arg(0, 1), column_);
        break;
    case 'C':
        to(row_, column_ + arg(0, 1));
        break;
    case 'D':
        to(row_, column_ - arg(0, 1));
        break;
    case 'H':
    case 'f':
        to(arg(0, 1) - 1, arg(1, 1) - 1);
        break;
    case 'J': {
        int mode = n.empty() ? 0 : n[0];
        bool whole = mode == 2 || mode == 3 || (mode == 0 && row_ == 0 && column_ == 0);
        if (whole) {
            if (drawn_ && !blank())
                wiped_.push_back(render(true));
            drawn_ = false;
            clear(0, 0, rows - 1, columns);
        } else if (mode == 0) {
            clear(row_, column_, rows - 1, columns);
        } else {
            clear(0, 0, row_, column_ + 1);
        }
        break;
    }
    case 'K': {
        int mode = n.empty() ? 0 : n[0];
        int from = mode == 0 ? column_ : 0;
        int upto = mode == 1 ? column_ + 1 : columns;
        clear(row_, from, row_, upto);
        break;
    }
    case 'm':
        select_graphic(parameters);
        break;
    case 's':
        saved_row_ = row_, saved_column_ = column_;
        break;
    case 'u':
        to(saved_row_, saved_column_);
        break;
    default:
        break;
    }
}

void caller_screen::feed(std::string_view bytes)
{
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
                    saved_row_ = row_, saved_column_ = column_;
                else if (c == '8')
                    row_ = saved_row_, column_ = saved_column_;
                state_ = state::text;
            }
            continue;
        case state::csi:
            if (c >= 0x40 && c <= 0x7E) {
                control_sequence(static_cast<char>(c), sequence_);
                state_ = state::text;
            } else {
                sequence_ += static_cast<char>(c);
            }
            continue;
        case state::osc:
            if (c == 0x07 || c == 0x1b)
                state_ = c == 0x1b ? state::escape : state::text;
            continue;
        case state::text:
            break;
        }
        if (glyph_left_ > 0) {
            if ((c & 0xC0) == 0x80) {
                glyph_ += static_cast<char>(c);
                if (--glyph_left_ == 0)
                    put(glyph_);
                continue;
            }
            glyph_left_ = 0;
            put("?"); // a broken character
        }
        if (c == 0x1b) {
            state_ = state::escape;
        } else if (c == '\r') {
            column_ = 0;
            wrap_pending_ = false;
        } else if (c == '\n') {
            line_feed();
        } else if (c == '\b') {
            if (column_ > 0)
                --column_;
            wrap_pending_ = false;
        } else if (c == '\t') {
            column_ = std::min(columns - 1, (column_ / 8 + 1) * 8);
        } else if (c < 0x20 || c == 0x7F) {
            // other controls show nothing
        } else if (c < 0x80) {
            put(std::string(1, static_cast<char>(c)));
        } else if (c >= 0xC2 && c <= 0xF4) {
            glyph_.assign(1, static_cast<char>(c));
            glyph_left_ = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        } else {
            put("?");
        }
    }
}

std::string caller_screen::render(bool colour) const
{
    std::vector<std::string> lines;
    for (const auto &row : cells_) {
        int end = columns;
        while (end > 0 && row[end - 1].glyph == " ")
            --end;
        std::string line;
        std::string current;
        for (int c = 0; c < end; ++c) {
            if (colour && row[c].attribute != current) {
                current = row[c].attribute;
                line += "\x1b[0" + (current.empty() ? "" : ";" + current) + "m";
            }
            line += row[c].glyph;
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
    if (drawn_ && !blank())
        screens.push_back(render(colour));
    drawn_ = false;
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
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E))
                ++i;
        } else {
            ++i;
        }
    }
    return out;
}

} // namespace bbshost
