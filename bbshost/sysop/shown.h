// Text that came from outside (an option, a file, a caller, a client) made
// safe to show, in one place: no byte of it acts on the terminal it is
// shown on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bbshost
{

enum class shown_to {
    message, // between quotes in a message: bytes outside 0x20-0x7E as \xNN
    dotted,  // a line of its own (a caller's screen, a log): controls as dots, the rest kept
    sysop,   // on the sysop's terminal: controls as dots, CP437 as UTF-8
};

// text as it may be shown there, cut after most characters ("..." added).
std::string shown(std::string_view text, shown_to to = shown_to::message, std::size_t most = 60);

inline std::string shown(std::string_view text, std::size_t most)
{
    return shown(text, shown_to::message, most);
}

} // namespace bbshost
