// A line the caller types, echoed as typed: the host's line input and the
// session's name prompt.
#pragma once

#include <cstddef>
#include <string>

#include "caller/channel.h"

namespace caller
{

class line_editor
{
  public:
    struct rules {
        std::size_t max_length = 0; // bytes of CP437 text
        bool digits_only = false;
        bool cancel_keys = false; // Ctrl-C and Ctrl-D give up the line
    };
    enum class step { editing, entered, cancelled };

    line_editor(channel &echo, rules r) : echo_(echo), rules_(r) {}

    // Takes one key: Enter ends the line, Backspace (or DEL) erases the last
    // character, text (CP437, not a control byte, not 0xFF) is added while
    // it fits; any other key is passed over.
    step take(int key);
    const std::string &line() const { return line_; }

  private:
    channel &echo_;
    rules rules_;
    std::string line_;
};

} // namespace caller
