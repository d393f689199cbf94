// A caller's 80x25 terminal as a picture: the demo feeds it what a node's
// caller received (ANSI colours, clears, cursor moves, UTF-8) and prints the
// screens the caller saw, colours kept. The bytes are drawn by the PC's
// ANSI screen, as a node's local screen is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/pc/ansi_screen.h"

namespace bbshost
{

class caller_screen
{
  public:
    static constexpr int columns = pc::screen_columns;
    static constexpr int rows = pc::screen_rows;

    caller_screen();

    void feed(std::string_view bytes);
    // The screens drawn since the last call: each one that a clear wiped,
    // then the one showing now, unless nothing was drawn on it.
    std::vector<std::string> take_screens(bool colour);
    // The screen now: rows without their trailing blanks, no blank rows at
    // the end; with colour, each colour change as an SGR sequence.
    std::string render(bool colour) const;

  private:
    static std::string render(const pc::text_screen &screen, bool colour);

    pc::text_screen screen_;
    pc::ansi_screen ansi_;
    std::vector<std::string> wiped_;
};

// Text with its SGR and other escape sequences taken out.
std::string strip_escapes(std::string_view text);

} // namespace bbshost
