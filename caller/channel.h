// The caller's side of a node: where caller text goes and keys come from.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace host
{

// Thrown by a channel when the caller is gone (carrier lost, script ended,
// socket closed). The runtime ends the plug-in as the host would.
struct caller_hung_up : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class caller_channel
{
  public:
    virtual ~caller_channel() = default;

    // Caller text as the plug-in printed it (colour and clear codes included,
    // 0x09 already taken out by the host). The channel translates it for the
    // caller's terminal and neutralises control bytes that are not ours.
    virtual void send_text(std::string_view text) = 0;
    // A screen file: shown as it is.
    virtual void send_screen(std::string_view bytes) = 0;
    // The next key if one is waiting, else -1. Never blocks.
    virtual int poll_key() = 0;
    // Waits up to timeout_ms for input to arrive without taking it; true when
    // a key is waiting. Negative timeout: wait as long as it takes.
    virtual bool wait_for_input(int timeout_ms) = 0;
    // True when the caller's terminal shows ANSI colour (.ANS screens).
    virtual bool ansi() const { return true; }
};

// Keystrokes given up front; what the plug-in printed is kept. Keys may be
// held back until a virtual time so that a test can press a key late.
class scripted_channel : public caller_channel
{
  public:
    explicit scripted_channel(std::string keys = {}) : keys_(std::move(keys)) {}

    void send_text(std::string_view text) override { printed_.append(text); }
    void send_screen(std::string_view bytes) override { printed_.append(bytes); }
    int poll_key() override;
    bool wait_for_input(int timeout_ms) override;

    // Keys are held until the clock passes this many milliseconds.
    void hold_keys_until(long long ms, const long long *clock_ms)
    {
        release_at_ = ms;
        clock_ms_ = clock_ms;
    }
    const std::string &printed() const { return printed_; }
    bool exhausted() const { return next_ >= keys_.size(); }

  private:
    bool keys_released() const { return clock_ms_ == nullptr || *clock_ms_ >= release_at_; }

    std::string keys_;
    std::size_t next_ = 0;
    std::string printed_;
    long long release_at_ = 0;
    const long long *clock_ms_ = nullptr;
};

} // namespace host
