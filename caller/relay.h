// A plug-in run as a process of its own reaches its caller through the
// host's channel, which stays the one reader of the caller: records on a
// socketpair that the host relays. The plug-in asks for a key when it has
// none and the host sends one key for each ask, so the plug-in holds no key
// it did not take; what it leaves goes back to the host's channel.
#pragma once

#include <string>
#include <string_view>

#include "caller/channel.h"

namespace caller
{

// A pair of connected ends, close-on-exec both: the host's, the plug-in's.
bool make_relay_pair(int ends[2]);

// The plug-in's side: caller text goes to the host untranslated (the host's
// channel knows the caller's terminal), keys come one at a time.
class relay_channel : public channel
{
  public:
    relay_channel(int fd, bool ansi) : fd_(fd), ansi_(ansi) {}

    void send_text(std::string_view text) override;
    void send_screen(std::string_view bytes) override;
    int poll_key() override;
    bool wait_for_input(int timeout_ms) override;
    bool ansi() const override { return ansi_; }
    bool gone() const override { return gone_; }
    void hang_up() override;
    void put_back(std::string_view keys) override { keys_.insert(0, keys); }
    int input_fd() const override { return ended_ ? -1 : fd_; }

  private:
    void send(char kind, std::string_view bytes);
    void ask();

    int fd_;
    bool ansi_;
    bool gone_ = false;  // the host hung up: output is dropped
    bool ended_ = false; // no key comes any more
    bool asked_ = false; // a key was asked for and has not come yet
    std::string keys_;   // put back
    std::string why_ = "the caller hung up";
};

// The host's side: relays between the caller and the plug-in's process on
// fd (the host's end; child_fd is the plug-in's, which the host holds too)
// until ended_fd is readable, the process having ended. Keys the plug-in
// did not take are then put back in front of the caller's.
void relay(channel &caller, int fd, int child_fd, int ended_fd);

} // namespace caller
