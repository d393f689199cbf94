/*
 * Builds a line key by key, changing the stored text and its echo in the same step so that the
 * screen matches the line.
 */
#include "caller/line_editor.h"

namespace caller
{

line_editor::step line_editor::take(int key)
{
    if (key == '\r' || key == '\n')
        return step::entered;
    if (rules_.cancel_keys && (key == 0x03 || key == 0x04))
        return step::cancelled;
    if (key == 0x08 || key == 0x7F) {
        // Erasing on an empty line would eat into whatever stands before it, such as a prompt.
        if (!line_.empty()) {
            line_.pop_back();
            // the host's own erase: terminal bytes, not text to neutralise
            echo_.send_screen("\b \b");
        }
        return step::editing;
    }
    bool printable = key >= 0x20 && key < 0xFF && key != 0x7F;
    if (!printable || (rules_.digits_only && (key < '0' || key > '9')) ||
        line_.size() >= rules_.max_length)
        return step::editing;
    line_ += static_cast<char>(key);
    echo_.send_text(std::string(1, static_cast<char>(key)));
    return step::editing;
}

} // namespace caller
