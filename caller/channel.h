// The caller's side of a node: where caller text goes and keys come from.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace caller
{

// Thrown where the host waits for a caller who is gone (carrier lost,
// script ended, socket closed). The runtime ends the plug-in as the host
// would; output to a caller who is gone is dropped and throws nothing.
struct hung_up : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class channel
{
  public:
    virtual ~channel() = default;

    // Caller text as the plug-in printed it (colour and clear codes included,
    // 0x09 already taken out by the host). The channel translates it for the
    // caller's terminal and neutralises control bytes that are not ours.
    virtual void send_text(std::string_view text) = 0;
    // A screen file, or the host's own terminal bytes: shown as they are.
    virtual void send_screen(std::string_view bytes) = 0;
    // The next key if one is waiting, else -1. Never blocks; throws hung_up
    // once the caller is gone and every key they sent has been taken.
    virtual int poll_key() = 0;
    // Waits up to timeout_ms for input to arrive without taking it; true when
    // a key is waiting or the caller is gone. Negative timeout: as long as it
    // takes.
    virtual bool wait_for_input(int timeout_ms) = 0;
    // True when the caller's terminal shows ANSI colour (.ANS screens).
    virtual bool ansi() const { return true; }
    // True once output to the caller fails: they are gone, and what is sent
    // to them is dropped.
    virtual bool gone() const { return false; }
    // The host hangs up on the caller: from now on they are gone, and a tty
    // is given back as it was.
    virtual void hang_up() {}
    // Keys taken from the channel but not used (a plug-in process ended
    // before it read them): the next poll_key gives them first, in order.
    virtual void put_back(std::string_view keys) = 0;
    // The descriptor to poll for the caller's input, -1 when there is none
    // (keys given up front, or the input has ended).
    virtual int input_fd() const { return -1; }
};

} // namespace caller
