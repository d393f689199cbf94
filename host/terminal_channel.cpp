// The terminal channel: caller text translated for the caller's terminal,
// keys read without blocking.
#include "host/terminal_channel.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace host {

namespace {

// The colours of codes 0x01-0x07.
const char *const palette[8] = {
    "",
    "\x1b[0;1;36m", // 1 bright cyan
    "\x1b[0;1;33m", // 2 yellow
    "\x1b[0;1;32m", // 3 bright green
    "\x1b[0;1;34m", // 4 bright blue
    "\x1b[0;1;31m", // 5 bright red
    "\x1b[0;1;35m", // 6 bright magenta
    "\x1b[0;37m",   // 7 white
};

} // namespace

// Codes 1 to 7 vanish when ansi is off. Each '\n' gains a '\r', even one that already has it, so
// "\r\n" comes out as "\r\r\n". Bytes from 0x80 up pass through unchanged.
std::string translate_caller_text(std::string_view text, bool utf8, bool ansi)
{
    (void)utf8;
    std::string out;
    for (unsigned char c : text) {
        if (c >= 1 && c <= 7) {
            if (ansi)
                out += palette[c];
        } else if (c == 0x0C) {
            out += ansi ? "\x1b[0m\x1b[2J\x1b[H" : "\r\n";
        } else if (c == '\n') {
            out += "\r\n";
        } else if (c < 0x20 && c != '\b' && c != '\r') {
            // Tab and ESC land here too, so an escape sequence inside the text reaches the
            // terminal as a dot and plain characters; send_screen passes such bytes as they are.
            out += '.';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

terminal_channel::terminal_channel(terminal_options options) : options_(std::move(options)) {}

terminal_channel::~terminal_channel() = default;

void terminal_channel::put(std::string_view bytes)
{
    // write may take only part of the bytes, so the rest is offered again until none is left.
    while (!bytes.empty()) {
        ssize_t n = ::write(options_.out_fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw caller_hung_up("the caller's terminal is gone");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void terminal_channel::send_text(std::string_view text)
{
    put(translate_caller_text(text, options_.utf8, options_.ansi));
}

void terminal_channel::send_screen(std::string_view bytes)
{
    put(bytes);
}

bool terminal_channel::fill(int timeout_ms)
{
    if (options_.script) {
        // A script gives one key per call and ignores the timeout.
        if (script_next_ < options_.script->size()) {
            pending_ += (*options_.script)[script_next_++];
            return true;
        }
        return false;
    }
    pollfd p{options_.in_fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    // A failed or interrupted poll counts as no input, just like a timeout.
    if (ready <= 0)
        return false;
    char buffer[256];
    ssize_t n = ::read(options_.in_fd, buffer, sizeof buffer);
    // A read of 0 bytes after a successful poll is end of input, not an idle caller.
    if (n <= 0)
        throw caller_hung_up("the caller's input has ended");
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
}

int terminal_channel::poll_key()
{
    if (pending_.empty() && !fill(0)) {
        // Throwing here ends a loop that polls for a key the script can no longer give.
        if (options_.script)
            throw caller_hung_up("the script of keys has run out");
        return -1;
    }
    // Going through unsigned char keeps byte 0xFF at 255, apart from the -1 for no key.
    unsigned char key = static_cast<unsigned char>(pending_.front());
    pending_.erase(0, 1);
    return key;
}

bool terminal_channel::wait_for_input(int timeout_ms)
{
    if (!pending_.empty())
        return true;
    if (options_.script)
        return script_next_ < options_.script->size();
    // Nothing is read here. A closed input also makes poll return above 0, so true can mean that
    // the next poll_key throws.
    pollfd p{options_.in_fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

} // namespace host
