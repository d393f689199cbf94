// The records of the relay. From the plug-in: a kind byte ('t' caller text,
// 's' screen bytes, 'k' a key is wanted) and what it carries. From the host:
// one byte is a key; a longer record says why no key comes any more, and
// the end of the stream follows.
#include "caller/relay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "caller/wake.h"

namespace caller
{

namespace
{

constexpr size_t record_max = 4096; // what one record of text carries

bool signal_came()
{
    pollfd wake{signal_wake_fd(), POLLIN, 0};
    return wake.fd >= 0 && ::poll(&wake, 1, 0) > 0;
}

// Sends one record; false when the other side is gone. A signal gives up
// the record, so that the run can act on it.
bool send_record(int fd, std::string_view record)
{
    for (;;) {
        if (::send(fd, record.data(), record.size(), MSG_NOSIGNAL) >= 0)
            return true;
        if (errno != EINTR)
            return false;
        if (signal_came())
            return true;
    }
}

// Takes one record; its size, 0 at the end, -1 when none waits.
ssize_t take_record(int fd, char *buffer, size_t size)
{
    for (;;) {
        ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR)
            return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK ? 0 : n;
    }
}

} // namespace

bool make_relay_pair(int ends[2])
{
    return ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0;
}

void relay_channel::send(char kind, std::string_view bytes)
{
    do {
        size_t part = std::min(bytes.size(), record_max);
        std::string record(1, kind);
        record.append(bytes.substr(0, part));
        if (!send_record(fd_, record)) {
            gone_ = ended_ = true;
            why_ = "the host is gone";
            return;
        }
        bytes.remove_prefix(part);
    } while (!bytes.empty());
}

void relay_channel::send_text(std::string_view text)
{
    if (!gone_)
        send('t', text);
}

void relay_channel::send_screen(std::string_view bytes)
{
    if (!gone_)
        send('s', bytes);
}

void relay_channel::ask()
{
    if (asked_ || ended_)
        return;
    asked_ = true;
    send('k', {});
}

void relay_channel::hang_up()
{
    if (!ended_)
        why_ = "the host hung up";
    gone_ = ended_ = true;
}

int relay_channel::poll_key()
{
    if (!keys_.empty()) {
        unsigned char key = static_cast<unsigned char>(keys_.front());
        keys_.erase(0, 1);
        return key;
    }
    char record[512];
    while (!ended_) {
        ssize_t n = take_record(fd_, record, sizeof record);
        if (n == 1) {
            asked_ = false;
            return static_cast<unsigned char>(record[0]);
        }
        if (n < 0) {
            ask();
            return -1;
        }
        if (n > 1)
            why_.assign(record, static_cast<size_t>(n));
        else
            ended_ = true;
    }
    throw hung_up(why_);
}

bool relay_channel::wait_for_input(int timeout_ms)
{
    if (!keys_.empty() || ended_)
        return true;
    ask();
    return wait_readable(fd_, timeout_ms);
}

void relay(channel &caller, int fd, int child_fd, int ended_fd)
{
    std::string record(record_max + 1, '\0');
    bool wanted = false;   // the plug-in asked for a key
    bool no_more = false;  // the plug-in was told no key comes any more
    bool finished = false; // the process has ended: what it sent is taken last
    for (;;) {
        for (ssize_t n; (n = take_record(fd, record.data(), record.size())) > 0;) {
            std::string_view carried(record.data() + 1, static_cast<size_t>(n - 1));
            if (record[0] == 't')
                caller.send_text(carried);
            else if (record[0] == 's')
                caller.send_screen(carried);
            else if (record[0] == 'k')
                wanted = true;
        }
        if (finished)
            break;
        if (wanted && !no_more) {
            try {
                int key = caller.poll_key();
                if (key >= 0) {
                    char k = static_cast<char>(key);
                    send_record(fd, {&k, 1});
                    wanted = false;
                }
            } catch (const hung_up &why) {
                std::string said = why.what();
                send_record(fd, said.size() > 1 ? said : "the caller hung up");
                ::shutdown(fd, SHUT_WR);
                no_more = true;
            }
        }
        // The caller's input matters only while a key is wanted; a channel
        // with no descriptor to wait on is asked again now and then.
        bool waiting = wanted && !no_more;
        int in = waiting ? caller.input_fd() : -1;
        pollfd p[4] = {
            {fd, POLLIN, 0}, {ended_fd, POLLIN, 0}, {signal_wake_fd(), POLLIN, 0}, {in, POLLIN, 0}};
        if (::poll(p, 4, waiting && in < 0 ? 50 : -1) < 0 && errno != EINTR)
            break;
        if (p[2].revents != 0)
            take_signal_wake(); // the handlers have done what a signal asks
        finished = p[1].revents != 0;
    }
    // Keys sent that the plug-in did not take.
    std::string left;
    for (ssize_t n; (n = take_record(child_fd, record.data(), record.size())) > 0;)
        if (n == 1)
            left += record[0];
    if (!left.empty())
        caller.put_back(left);
}

} // namespace caller
