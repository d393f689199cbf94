// Raw mode: keys one by one, no echo (the host echoes), output as we send
// it. One tty per process, so the signal handler finds it in a static.
#include "caller/raw_mode.h"

#include <csignal>
#include <cstring>
#include <iterator>
#include <termios.h>
#include <unistd.h>

namespace caller
{

namespace
{

volatile std::sig_atomic_t raw_fd = -1;
volatile std::sig_atomic_t reset_fd = -1;
termios saved_mode;
const int restoring_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
struct sigaction saved_actions[std::size(restoring_signals)];

void restore_mode()
{
    int fd = raw_fd;
    if (fd >= 0)
        ::tcsetattr(fd, TCSADRAIN, &saved_mode);
}

// The tty comes back as it was, then the signal does what it would have done.
extern "C" void restore_and_reraise(int sig)
{
    if (reset_fd >= 0) {
        static const char reset_line[] = "\x1b[0m\r\n";
        ssize_t ignored = ::write(reset_fd, reset_line, sizeof reset_line - 1);
        (void)ignored;
    }
    restore_mode();
    raw_fd = -1;
    std::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Only where our handler still stands: one put there since (by a session
// or a run) is not taken away under it.
void restore_actions()
{
    for (size_t i = 0; i < std::size(restoring_signals); ++i) {
        struct sigaction now;
        if (::sigaction(restoring_signals[i], nullptr, &now) == 0 &&
            now.sa_handler == restore_and_reraise)
            ::sigaction(restoring_signals[i], &saved_actions[i], nullptr);
    }
}

} // namespace

raw_mode::raw_mode(int fd, int reset)
{
    termios mode;
    if (raw_fd >= 0 || !::isatty(fd) || ::tcgetattr(fd, &mode) != 0)
        return;
    saved_mode = mode;
    // No CR to LF, no flow control; Ctrl-C still ends a run, Ctrl-Z does not
    // stop a process that holds the terminal.
    mode.c_iflag &= ~(IGNBRK | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    mode.c_oflag &= ~OPOST;
    mode.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN);
    mode.c_lflag |= ISIG;
    mode.c_cflag &= ~(CSIZE | PARENB);
    mode.c_cflag |= CS8;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    mode.c_cc[VSUSP] = _POSIX_VDISABLE;
    raw_fd = fd;
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = restore_and_reraise;
    sigemptyset(&act.sa_mask);
    for (size_t i = 0; i < std::size(restoring_signals); ++i)
        ::sigaction(restoring_signals[i], &act, &saved_actions[i]);
    if (::tcsetattr(fd, TCSADRAIN, &mode) != 0) {
        raw_fd = -1;
        restore_actions();
        return;
    }
    reset_fd = reset;
    active_ = true;
}

raw_mode::~raw_mode()
{
    if (!active_)
        return;
    reset_fd = -1;
    restore_mode();
    raw_fd = -1;
    restore_actions();
}

} // namespace caller
