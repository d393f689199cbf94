// Keystrokes given up front, for tests and the demo; what the plug-in
// printed is kept.
#pragma once

#include <string>
#include <string_view>

#include "caller/channel.h"
#include "caller/keys.h"

namespace caller
{

// Keys may be held back until a virtual time so that a test can press a key
// late.
class scripted_channel : public channel
{
  public:
    // keys are the bytes the caller typed, decoded as any channel decodes them.
    explicit scripted_channel(std::string_view typed = {}) : keys_(keys_of(typed)) {}

    void send_text(std::string_view text) override { printed_.append(text); }
    void send_screen(std::string_view bytes) override { printed_.append(bytes); }
    int poll_key() override;
    bool wait_for_input(int timeout_ms) override;
    void hang_up() override { next_ = keys_.size(); }
    void put_back(std::string_view keys) override { keys_.insert(next_, keys); }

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

} // namespace caller
