// The caller at a terminal: stdin/stdout or a socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "caller/channel.h"

namespace host
{

struct terminal_options {
    int in_fd = 0;
    int out_fd = 1;
    bool utf8 = true;    // CP437 shown as UTF-8 (and typed UTF-8 read as CP437); false: raw
    bool ansi = true;    // colour codes become ANSI sequences
    bool telnet = false; // telnet commands in, 0xFF doubled out
    std::optional<std::string> script; // keys given up front instead of in_fd
};

class terminal_channel : public caller_channel
{
  public:
    explicit terminal_channel(terminal_options options);
    ~terminal_channel() override;
    terminal_channel(const terminal_channel &) = delete;
    terminal_channel &operator=(const terminal_channel &) = delete;

    void send_text(std::string_view text) override;
    void send_screen(std::string_view bytes) override;
    int poll_key() override;
    bool wait_for_input(int timeout_ms) override;
    bool ansi() const override { return options_.ansi; }

  private:
    void put(std::string_view bytes);
    void take(std::string_view bytes); // bytes the caller sent, into keys
    void decode(unsigned char c);
    bool fill(int timeout_ms); // reads what the caller sent; false: nothing came

    terminal_options options_;
    std::string keys_;      // keys read but not yet taken, as CP437
    std::string partial_;   // a UTF-8 character or escape sequence not yet complete
    int telnet_state_ = 0;  // where the telnet reader is within a command
    bool after_cr_ = false; // the last byte was CR: LF or NUL after it is the same Enter
    bool gone_ = false;     // the caller's input has ended
    bool coloured_ = false; // a colour was sent: reset it at the end
    bool raw_ = false;      // in_fd is a tty we put in raw mode
    std::size_t script_next_ = 0;
};

// The caller's text as the terminal must receive it: colour codes to ANSI,
// 0x0C to clear and home, \n to CR LF, other control bytes shown harmless,
// CP437 to UTF-8 when utf8.
std::string translate_caller_text(std::string_view text, bool utf8, bool ansi);
// A screen file as the terminal must receive it: its control bytes and
// escape sequences kept, CP437 to UTF-8 when utf8, up to a DOS end-of-file
// mark (0x1A), after which a screen file may hold a SAUCE record.
std::string translate_screen(std::string_view bytes, bool utf8);
// The CP437 bytes as UTF-8 (bytes below 0x80 as they are).
std::string cp437_to_utf8(std::string_view bytes);
// 0xFF doubled, as telnet sends a data byte 0xFF.
std::string telnet_escape(std::string_view bytes);

// The colour of codes 0x01-0x07 (index 1-7) as an ANSI sequence.
extern const char *const ansi_palette[8];

} // namespace host
