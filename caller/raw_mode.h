// A tty in raw mode while a caller uses it, and given back as it was however
// the process ends: on return, and on the signals that end it.
#pragma once

namespace caller
{

class raw_mode
{
  public:
    // Puts fd in raw mode when it is a tty; nothing otherwise. reset_fd, if
    // not negative, is where an ANSI colour reset and a new line are written
    // when a signal ends the process, so that the shell's prompt comes back
    // on a line of its own in the terminal's own colour.
    explicit raw_mode(int fd, int reset_fd = -1);
    ~raw_mode();
    raw_mode(const raw_mode &) = delete;
    raw_mode &operator=(const raw_mode &) = delete;

    // True when fd is a tty we put in raw mode.
    bool active() const { return active_; }

  private:
    bool active_ = false;
};

} // namespace caller
