/*
 * Turns a signal into something poll can see: the handler writes to a non-blocking pipe, and
 * wait_readable polls that pipe beside the given descriptor and drains it.
 */
#include "caller/wake.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace caller
{

namespace
{

volatile std::sig_atomic_t read_end = -1, write_end = -1;
pid_t maker = 0;

} // namespace

void make_signal_wake()
{
    if (maker == ::getpid() && read_end >= 0)
        return;
    if (read_end >= 0) {
        int old_read = read_end, old_write = write_end;
        // Cleared before the closes, so a handler running in between finds no pipe rather than a
        // closed descriptor.
        read_end = -1;
        write_end = -1;
        ::close(old_read);
        ::close(old_write);
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return; // waits then end at their time, as without a pipe
    write_end = fds[1];
    read_end = fds[0];
    maker = ::getpid();
}

void wake_on_signal()
{
    int fd = write_end;
    if (fd < 0)
        return;
    // The interrupted code may be about to read errno.
    int saved = errno;
    [[maybe_unused]] ssize_t n = ::write(fd, "!", 1); // a full pipe wakes as well
    errno = saved;
}

int signal_wake_fd()
{
    return read_end;
}

void take_signal_wake()
{
    int fd = read_end;
    if (fd < 0)
        return;
    char bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
}

bool wait_readable(int fd, int timeout_ms)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {signal_wake_fd(), POLLIN, 0}};
    int ready;
    do
        ready = ::poll(p, 2, timeout_ms);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    // When both are ready input wins and the wake stays for the next wait; hang-up or error on fd
    // also returns true.
    if (p[0].revents == 0) {
        take_signal_wake();
        return false;
    }
    return true;
}

} // namespace caller
