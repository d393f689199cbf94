// The caller at a terminal: stdin/stdout or a socket.
#pragma once

#include <optional>
#include <string>

#include "host/channel.h"

namespace host {

struct terminal_options {
    int in_fd = 0;
    int out_fd = 1;
    bool utf8 = true;   // CP437 shown as UTF-8; false: bytes go out raw
    bool ansi = true;   // colour codes become ANSI sequences
    bool telnet = false; // telnet commands in, 0xFF doubled out
    std::optional<std::string> script; // keys given up front instead of in_fd
};

class terminal_channel : public caller_channel {
public:
    explicit terminal_channel(terminal_options options);
    ~terminal_channel() override;

    void send_text(std::string_view text) override;
    void send_screen(std::string_view bytes) override;
    int poll_key() override;
    bool wait_for_input(int timeout_ms) override;
    bool ansi() const override { return options_.ansi; }

private:
    void put(std::string_view bytes);
    bool fill(int timeout_ms); // reads what the caller sent; false: nothing

    terminal_options options_;
    std::string pending_; // keys read but not yet taken
    std::size_t script_next_ = 0;
};

// The caller's text as the terminal must receive it.
std::string translate_caller_text(std::string_view text, bool utf8, bool ansi);

} // namespace host
