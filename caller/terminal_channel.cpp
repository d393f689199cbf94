// The terminal channel: the descriptors, and the pieces of caller/ put in
// their order (text out, telnet, keys in).
#include "caller/terminal_channel.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "caller/raw_mode.h"
#include "caller/text.h"
#include "caller/wake.h"

namespace caller
{

namespace
{

bool is_socket(int fd)
{
    struct stat st;
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Milliseconds left of a wait of timeout_ms begun at start; -1: no limit.
int left_of(int timeout_ms, std::chrono::steady_clock::time_point start)
{
    if (timeout_ms < 0)
        return -1;
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    return spent >= timeout_ms ? 0 : timeout_ms - static_cast<int>(spent);
}

// A signal's wake is waiting: whoever runs the node has news to act on.
bool signal_came()
{
    pollfd wake{signal_wake_fd(), POLLIN, 0};
    return wake.fd >= 0 && ::poll(&wake, 1, 0) > 0;
}

} // namespace

terminal_channel::terminal_channel(terminal_options options)
    : options_(std::move(options)), socket_(is_socket(options_.out_fd))
{
    screen_only_ = no_input_ = !options_.script && options_.in_fd < 0;
    if (options_.script)
        script_.emplace(*options_.script);
    if (options_.telnet)
        telnet_ = std::make_unique<telnet_filter>();
    if (!options_.script && options_.in_fd >= 0)
        raw_ = std::make_unique<raw_mode>(options_.in_fd,
                                          options_.ansi && !options_.telnet ? options_.out_fd : -1);
}

terminal_channel::~terminal_channel()
{
    if (coloured_ && !screen_only_)
        put(ansi_reset);
}

void terminal_channel::hang_up()
{
    raw_.reset();
    if (!gone_ && !no_input_)
        why_gone_ = "the host hung up";
    gone_ = no_input_ = true;
}

// A caller who has stopped reading blocks the write; a hang-up or an
// interrupt meanwhile gives up the rest of it, so that the run can act on
// the signal (the wake stays for the wait that looks at it).
void terminal_channel::write_out(std::string_view bytes)
{
    while (!bytes.empty() && !gone_) {
        ssize_t n = socket_ ? ::send(options_.out_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                            : ::write(options_.out_fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            if (signal_came())
                return;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p[2] = {{options_.out_fd, POLLOUT, 0}, {signal_wake_fd(), POLLIN, 0}};
            if (::poll(p, 2, 1000) > 0 && p[1].revents != 0)
                return;
            continue;
        }
        if (n <= 0) {
            // EPIPE, ECONNRESET, EIO: nobody reads any more
            gone_ = true;
            why_gone_ = "the caller's terminal is gone";
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
        if (!bytes.empty() && signal_came())
            return;
    }
}

void terminal_channel::put(std::string_view bytes)
{
    if (gone_)
        return;
    if (tap_)
        tap_(bytes);
    if (!telnet_) {
        write_out(bytes);
        return;
    }
    telnet_->send(bytes);
    write_out(telnet_->output());
    telnet_->output().clear();
}

void terminal_channel::send_text(std::string_view text)
{
    // The last colour code (or clear) says whether the end must reset.
    for (size_t i = text.size(); options_.ansi && i-- > 0;) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (is_colour_code(c) || c == clear_code) {
            coloured_ = c != 0x07 && c != clear_code;
            break;
        }
    }
    put(translate_caller_text(text, options_.utf8, options_.ansi));
}

void terminal_channel::send_screen(std::string_view bytes)
{
    coloured_ |= options_.ansi && bytes.find('\x1b') != bytes.npos;
    put(translate_screen(bytes, options_.utf8));
}

bool terminal_channel::fill(int timeout_ms)
{
    if (script_) {
        if (script_->ended())
            return false;
        keys_ += static_cast<char>(script_->take());
        return true;
    }
    if (no_input_)
        return false;
    if (!wait_readable(options_.in_fd, timeout_ms))
        return false;
    char buffer[512];
    ssize_t n;
    do
        n = ::read(options_.in_fd, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    if (n <= 0) {
        // End of file, a hung-up tty (EIO) or a closed socket. Output goes
        // on until it fails: stdout may be a terminal while stdin was a pipe.
        no_input_ = true;
        return true;
    }
    std::string_view bytes(buffer, static_cast<size_t>(n));
    if (telnet_) {
        data_.clear();
        telnet_->receive(bytes, data_);
        write_out(telnet_->output()); // answers to the client's commands
        telnet_->output().clear();
        bytes = data_;
    }
    decoder_.feed(bytes, keys_);
    // Esc pressed alone arrives alone; a sequence arrives whole.
    decoder_.end_of_input(keys_);
    return true;
}

int terminal_channel::poll_key()
{
    // What the caller sent before they went still counts; keys given up front
    // stand for a caller who was there to read.
    if (options_.script && gone_)
        throw hung_up(why_gone_);
    while (!have_keys()) {
        keys_.clear();
        keys_taken_ = 0;
        if (fill(0))
            continue;
        if (script_)
            script_->take(); // it has ended: the caller hung up
        if (gone_ || no_input_)
            throw hung_up(why_gone_);
        return -1;
    }
    unsigned char key = static_cast<unsigned char>(keys_[keys_taken_++]);
    // What was taken goes when it is half the queue: each key moves at most
    // a few times, however many the caller sent at once.
    if (keys_taken_ >= 4096 && keys_taken_ * 2 >= keys_.size()) {
        keys_.erase(0, keys_taken_);
        keys_taken_ = 0;
    }
    return key;
}

// Only a key ends the wait: telnet commands or half a character do not.
bool terminal_channel::wait_for_input(int timeout_ms)
{
    if (have_keys() || gone_ || no_input_)
        return true;
    if (script_)
        return !script_->ended();
    auto start = std::chrono::steady_clock::now();
    for (int left = timeout_ms;; left = left_of(timeout_ms, start)) {
        if (!fill(left))
            return false;
        if (have_keys() || gone_ || no_input_)
            return true;
        if (left == 0)
            return false;
    }
}

void terminal_channel::negotiate(int timeout_ms)
{
    if (!telnet_ || gone_ || no_input_)
        return;
    telnet_->start_negotiation();
    write_out(telnet_->output());
    telnet_->output().clear();
    auto start = std::chrono::steady_clock::now();
    while (telnet_->waiting_for_answers() && !gone_ && !no_input_) {
        int left = left_of(timeout_ms, start);
        if (left == 0)
            break;
        fill(left);
    }
}

void terminal_channel::put_back(std::string_view keys)
{
    keys_.insert(keys_taken_, keys);
}

int terminal_channel::input_fd() const
{
    return script_ || no_input_ ? -1 : options_.in_fd;
}

std::optional<window_size> terminal_channel::window() const
{
    return telnet_ ? telnet_->window() : std::nullopt;
}

std::string terminal_channel::terminal_type() const
{
    return telnet_ ? telnet_->terminal_type() : std::string();
}

} // namespace caller
