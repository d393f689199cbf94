// A terminal's screen drawn from the bytes sent to it: text, CR LF, ANSI
// colours, clears and cursor moves, UTF-8 or CP437, into the cells of an
// 80x25 text screen. The node's local screen mirrors its caller's this way,
// and the demo pictures what each caller saw.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/pc/pc.h"

namespace pc
{

class ansi_screen
{
  public:
    // Draws into the top rows of a screen (the rows below are left alone:
    // the local screen's status line); utf8: the bytes are UTF-8, else CP437.
    explicit ansi_screen(int rows = screen_rows, bool utf8 = true) : rows_(rows), utf8_(utf8) {}

    void set_utf8(bool utf8) { utf8_ = utf8; }
    // Called before a clear of the whole screen wipes what is on it.
    void on_clear(std::function<void(const text_screen &)> f) { on_clear_ = std::move(f); }

    void feed(text_screen &screen, std::string_view bytes);
    // Something was drawn since the last whole clear or forget_drawn.
    bool drawn() const { return drawn_; }
    void forget_drawn() { drawn_ = false; }

  private:
    void put(text_screen &s, std::uint8_t character);
    void line_feed(text_screen &s);
    void clear(text_screen &s, int from_row, int from_column, int to_row, int to_column);
    void control_sequence(text_screen &s, char final, const std::string &parameters);
    void select_graphic(const std::string &parameters);

    int rows_;
    bool utf8_;
    std::function<void(const text_screen &)> on_clear_;
    std::uint8_t attribute_ = 0x07;
    int saved_row_ = 0, saved_column_ = 0;
    bool wrap_pending_ = false;
    bool drawn_ = false;
    enum class state { text, escape, csi, osc } state_ = state::text;
    std::string sequence_; // parameters of a control sequence being read
    std::string glyph_;    // a UTF-8 character being read
    int glyph_left_ = 0;
};

// The SGR parameters of a PC attribute, as the callers' palette writes
// them ("0;1;36"); "" for the PC's default, light grey on black.
std::string sgr_parameters(std::uint8_t attribute);

} // namespace pc
