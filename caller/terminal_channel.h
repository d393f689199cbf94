// The caller at a terminal: a tty, a pipe or file, or a socket.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "caller/channel.h"
#include "caller/key_script.h"
#include "caller/keys.h"
#include "caller/telnet.h"

namespace caller
{

class raw_mode;

struct terminal_options {
    // Negative: the caller sends nothing (their input has ended) and the
    // channel only writes pieces of screen, leaving the colour as it is.
    int in_fd = 0;
    int out_fd = 1;
    bool utf8 = true;                  // CP437 shown as UTF-8; false: sent as it is
    bool ansi = true;                  // colour codes become ANSI sequences
    bool telnet = false;               // telnet on a socket
    std::optional<std::string> script; // keys given up front instead of in_fd
};

// Bytes in and out of the caller's descriptors: caller text translated,
// telnet taken care of, keys decoded and kept until taken, however many
// readers take them in turn. A tty is in raw mode while the channel lives.
// Once the caller is gone (EIO, EPIPE, ECONNRESET on output) output is
// dropped; once their input has ended too (end of file, EIO), a poll for a
// key throws hung_up when the keys they sent have been taken.
class terminal_channel : public channel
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
    bool gone() const override { return gone_; }
    void hang_up() override;
    void put_back(std::string_view keys) override;
    int input_fd() const override;

    // On a telnet socket: asks for character mode, the window size and the
    // terminal type, and waits up to timeout_ms for the answers (a client
    // may refuse or never answer). Keys typed meanwhile are kept.
    void negotiate(int timeout_ms = 1000);
    // What the telnet client told us, if it did.
    std::optional<window_size> window() const;
    std::string terminal_type() const;
    bool we_echo() const { return telnet_ && telnet_->we_echo(); }
    // The caller's charset once it is known (from the terminal type, say).
    void set_utf8(bool utf8) { options_.utf8 = utf8; }
    bool utf8() const { return options_.utf8; }
    // Told every piece of screen sent to the caller, as their terminal gets
    // it (before telnet): the node's local screen mirrors it.
    void mirror_to(std::function<void(std::string_view)> tap) { tap_ = std::move(tap); }

  private:
    void put(std::string_view bytes);
    void write_out(std::string_view bytes);
    bool fill(int timeout_ms); // reads what the caller sent; false: nothing came
    bool have_keys() const { return keys_taken_ < keys_.size(); }

    terminal_options options_;
    std::unique_ptr<raw_mode> raw_;
    std::unique_ptr<telnet_filter> telnet_;
    key_decoder decoder_;
    std::string keys_;           // keys read, as CP437: those from keys_taken_ on are not taken
    std::size_t keys_taken_ = 0; // taken from the front without moving the rest
    std::string data_;           // what telnet let through of one read
    bool socket_ = false;        // out_fd is a socket (writes must not raise SIGPIPE)
    bool gone_ = false;          // output fails: the caller is gone
    std::string why_gone_ = "the caller hung up";
    bool no_input_ = false;            // the caller sends nothing more
    bool screen_only_ = false;         // no caller input at all: pieces of a screen
    bool coloured_ = false;            // a colour is on: reset it at the end
    std::optional<key_script> script_; // the keys of options_.script
    std::function<void(std::string_view)> tap_;
};

} // namespace caller
