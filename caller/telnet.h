// Telnet (RFC 854) between the host and a caller on a socket, through
// libtelnet: commands taken out of what the caller sends, options agreed,
// 0xFF doubled in what we send.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

struct telnet_t;
union telnet_event_t;

namespace caller
{

struct window_size {
    int columns = 0;
    int rows = 0;
};

class telnet_filter
{
  public:
    telnet_filter();
    ~telnet_filter();
    telnet_filter(const telnet_filter &) = delete;
    telnet_filter &operator=(const telnet_filter &) = delete;

    // Bytes from the peer: their data bytes are appended to data; answers to
    // the peer's commands wait in output(). A subnegotiation of an option we
    // do not take (compression above all: we never offer it), an overlong
    // one or a broken one is dropped whole: none of it becomes data.
    void receive(std::string_view bytes, std::string &data);
    // Data bytes for the peer, 0xFF doubled, onto output().
    void send(std::string_view bytes);
    // Asks for character mode (WILL ECHO, WILL SUPPRESS-GO-AHEAD), the
    // window size (DO NAWS) and the terminal type (DO TTYPE, then SEND).
    void start_negotiation();
    // True while a question of start_negotiation has had no answer: a
    // refusal answers it, so does an agreement with its value.
    bool waiting_for_answers() const { return waiting_ != 0; }

    // What must go to the peer, in order; the caller of receive and send
    // writes it and clears it.
    std::string &output() { return output_; }

    // What the peer told us, if it did.
    std::optional<window_size> window() const { return window_; }
    const std::string &terminal_type() const { return terminal_type_; }
    // The client lets us echo: character mode, no echo of its own.
    bool we_echo() const { return us_[1]; }

  private:
    // Where the bytes read so far leave us, as far as subnegotiations go:
    // libtelnet is given only whole ones, of options we take.
    enum class framing { data, iac, verb, sub_option, sub, sub_iac };
    void end_subnegotiation();

    static void on_event(telnet_t *, telnet_event_t *event, void *self);
    void event(const telnet_event_t &e);
    void answer_for_us(unsigned char option, bool yes);
    void answer_for_them(unsigned char option, bool yes);

    telnet_t *telnet_;
    std::string output_;
    std::string *data_ = nullptr; // where receive puts data bytes
    unsigned waiting_ = 0;        // questions not yet answered, one bit each
    // Options in force on our side and theirs, and those we asked for.
    std::array<bool, 256> us_{}, them_{}, asked_us_{}, asked_them_{};
    std::optional<window_size> window_;
    std::string terminal_type_;
    framing framing_ = framing::data;
    unsigned char sub_option_ = 0;
    std::string sub_;          // the subnegotiation so far, as sent (IAC IAC doubled)
    bool sub_dropped_ = false; // too long or broken: dropped whole at its end
};

} // namespace caller
