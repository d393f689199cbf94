// A caller's 80x25 terminal as a picture: the demo feeds it what a node's
// caller received (ANSI colours, clears, cursor moves, UTF-8) and prints the
// screens the caller saw, colours kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bbshost
{

class caller_screen
{
  public:
    static constexpr int columns = 80;
    static constexpr int rows = 25;

    caller_screen();

    void feed(std::string_view bytes);
    // The screens drawn since the last call: each one that a clear wiped,
    // then the one showing now, unless nothing was drawn on it.
    std::vector<std::string> take_screens(bool colour);
    // The screen now: rows without their trailing blanks, no blank rows at
    // the end; with colour, each colour change as an SGR sequence.
    std::string render(bool colour) const;

  private:
    struct cell {
        std::string glyph = " ";
        std::string attribute; // SGR parameters, "" for the default
    };

    void put(const std::string &glyph);
    void line_feed();
    void clear(int from_row, int from_column, int to_row, int to_column);
    void control_sequence(char final, const std::string &parameters);
    void select_graphic(const std::string &parameters);
    bool blank() const;

    std::vector<std::vector<cell>> cells_;
    int row_ = 0, column_ = 0;
    int saved_row_ = 0, saved_column_ = 0;
    bool wrap_pending_ = false;
    bool drawn_ = false; // something was drawn since the last take_screens or clear
    std::string attribute_;
    std::vector<std::string> wiped_;

    enum class state { text, escape, csi, osc } state_ = state::text;
    std::string sequence_; // parameters of a control sequence being read
    std::string glyph_;    // a UTF-8 character being read
    int glyph_left_ = 0;
};

// Text with its SGR and other escape sequences taken out.
std::string strip_escapes(std::string_view text);

} // namespace bbshost
