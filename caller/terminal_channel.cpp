// The terminal channel: caller text translated for the caller's terminal
// (colours, CP437 or UTF-8, telnet), keys read without blocking, and a tty
// kept in raw mode only while a plug-in runs.
#include "caller/terminal_channel.h"

#include "caller/cp437.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace host
{

// Chosen to read well on a dark and on a light background: every code
// resets first, so none leaves a background or a blink behind.
const char *const ansi_palette[8] = {
    "",
    "\x1b[0;1;33m", // 1 bright yellow: numbers, the words that matter
    "\x1b[0;1;36m", // 2 bright cyan: callers' names
    "\x1b[0;32m",   // 3 green: labels and punctuation
    "\x1b[0;36m",   // 4 cyan: frames
    "\x1b[0;1;31m", // 5 bright red
    "\x1b[0;1;35m", // 6 bright magenta
    "\x1b[0m",      // 7 the terminal's own text colour
};

namespace
{

const char ansi_reset[] = "\x1b[0m";
const char ansi_clear[] = "\x1b[0m\x1b[2J\x1b[H";

// A control byte that did not come from us, made harmless.
void neutralise(unsigned char c, bool utf8, std::string &out)
{
    if (!utf8)
        out += '.';
    else
        out += caller::cp437_glyph(c);
}

// ------------------------------------------------------------ raw mode

// What a signal handler needs to give the tty back; one tty per process.
volatile std::sig_atomic_t raw_fd = -1;
// Where an ANSI caller's colour is reset when a signal ends the run, so the
// shell's prompt comes back on its own line in the terminal's own colour.
volatile std::sig_atomic_t reset_fd = -1;
termios saved_mode;
const int restoring_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
struct sigaction saved_actions[4];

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

bool enter_raw_mode(int fd)
{
    termios mode;
    if (!::isatty(fd) || ::tcgetattr(fd, &mode) != 0)
        return false;
    saved_mode = mode;
    // Keys one by one, no echo (the host echoes), no CR to LF, output as we
    // send it (we send CR LF). Ctrl-C still ends the run; Ctrl-Z does not
    // stop a plug-in that holds the terminal.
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
        for (size_t i = 0; i < std::size(restoring_signals); ++i)
            ::sigaction(restoring_signals[i], &saved_actions[i], nullptr);
        return false;
    }
    return true;
}

void leave_raw_mode()
{
    restore_mode();
    raw_fd = -1;
    for (size_t i = 0; i < std::size(restoring_signals); ++i)
        ::sigaction(restoring_signals[i], &saved_actions[i], nullptr);
}

bool is_socket(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Telnet commands (RFC 854): IAC, then a command; WILL/WONT/DO/DONT take an
// option byte; SB runs to IAC SE.
enum telnet_state { data, iac, option, sub, sub_iac };
constexpr unsigned char IAC = 255, SB = 250, SE = 240, WILL = 251, DONT = 254;

} // namespace

std::string cp437_to_utf8(std::string_view bytes)
{
    return caller::cp437_to_utf8(bytes);
}

std::string translate_caller_text(std::string_view text, bool utf8, bool ansi)
{
    std::string out;
    size_t run = 0; // start of the printable bytes not yet converted
    auto flush = [&](size_t end) {
        if (end > run) {
            if (utf8)
                out += caller::cp437_to_utf8(text.substr(run, end - run));
            else
                out.append(text.substr(run, end - run));
        }
        run = end + 1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7F)
            continue;
        flush(i);
        if (c >= 1 && c <= 7) {
            if (ansi)
                out += ansi_palette[c];
        } else if (c == 0x0C) {
            out += ansi ? ansi_clear : "\r\n\x0c";
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            neutralise(c, utf8, out);
        }
    }
    flush(text.size());
    return out;
}

std::string translate_screen(std::string_view bytes, bool utf8)
{
    size_t end = bytes.find('\x1a');
    if (end != std::string_view::npos)
        bytes = bytes.substr(0, end);
    return utf8 ? cp437_to_utf8(bytes) : std::string(bytes);
}

std::string telnet_escape(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        out += c;
        if (static_cast<unsigned char>(c) == IAC)
            out += c;
    }
    return out;
}

terminal_channel::terminal_channel(terminal_options options) : options_(std::move(options))
{
    if (!options_.script)
        raw_ = enter_raw_mode(options_.in_fd);
    if (raw_ && options_.ansi && !options_.telnet)
        reset_fd = options_.out_fd;
}

terminal_channel::~terminal_channel()
{
    try {
        if (coloured_)
            put(ansi_reset);
    } catch (const caller_hung_up &) {
    }
    reset_fd = -1;
    if (raw_)
        leave_raw_mode();
}

void terminal_channel::put(std::string_view bytes)
{
    std::string escaped;
    if (options_.telnet) {
        escaped = telnet_escape(bytes);
        bytes = escaped;
    }
    bool socket = is_socket(options_.out_fd);
    while (!bytes.empty()) {
        // A caller gone from a socket or pipe must end the run, not the process.
        ssize_t n = socket ? ::send(options_.out_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                           : ::write(options_.out_fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{options_.out_fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0)
            throw caller_hung_up("the caller's terminal is gone");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void terminal_channel::send_text(std::string_view text)
{
    if (options_.ansi && text.find_first_of("\x01\x02\x03\x04\x05\x06\x07") != text.npos)
        coloured_ = true;
    put(translate_caller_text(text, options_.utf8, options_.ansi));
}

void terminal_channel::send_screen(std::string_view bytes)
{
    coloured_ |= options_.ansi && bytes.find('\x1b') != bytes.npos;
    put(translate_screen(bytes, options_.utf8));
}

// Bytes from the caller become keys: telnet commands skipped, CR LF and
// CR NUL one Enter, then decoded.
void terminal_channel::take(std::string_view bytes)
{
    for (char byte : bytes) {
        unsigned char c = static_cast<unsigned char>(byte);
        if (options_.telnet) {
            switch (telnet_state_) {
            case data:
                if (c == IAC) {
                    telnet_state_ = iac;
                    continue;
                }
                break;
            case iac:
                telnet_state_ = c == SB ? sub : c >= WILL && c <= DONT ? option : data;
                if (c != IAC)
                    continue;
                break; // IAC IAC: a data byte 0xFF
            case option:
                telnet_state_ = data;
                continue;
            case sub:
                if (c == IAC)
                    telnet_state_ = sub_iac;
                continue;
            case sub_iac:
                telnet_state_ = c == SE ? data : sub;
                continue;
            }
        }
        if (after_cr_ && (c == '\n' || c == '\0')) {
            after_cr_ = false;
            continue;
        }
        after_cr_ = c == '\r';
        decode(c);
    }
    // Esc pressed alone arrives alone; a sequence arrives whole.
    if (partial_ == "\x1b") {
        keys_ += '\x1b';
        partial_.clear();
    }
}

// One byte of what the caller typed: escape sequences of cursor and function
// keys are dropped (they are no keys of ours), UTF-8 is read back into CP437.
void terminal_channel::decode(unsigned char c)
{
    if (!partial_.empty() && partial_[0] == '\x1b') {
        partial_ += static_cast<char>(c);
        bool csi = partial_[1] == '[';
        if (partial_.size() == 2 && !csi && c != 'O') {
            keys_ += '\x1b'; // Esc alone, then this key
            partial_.clear();
            decode(c);
        } else if (partial_.size() > 2 && (!csi || (c >= 0x40 && c <= 0x7E))) {
            partial_.clear();
        } else if (partial_.size() > 32) {
            partial_.clear();
        }
        return;
    }
    if (c == 0x1b) {
        partial_.assign(1, '\x1b');
        return;
    }
    if (c < 0x80 || !options_.utf8) {
        partial_.clear(); // a UTF-8 character that broke off
        keys_ += static_cast<char>(c);
        return;
    }
    if ((c & 0xC0) != 0x80) {
        partial_.clear();
        if (c >= 0xC2 && c <= 0xF4) // a lead byte says how many follow
            partial_ += static_cast<char>(c);
        return;
    }
    if (partial_.empty())
        return; // a stray continuation byte
    partial_ += static_cast<char>(c);
    unsigned char lead = static_cast<unsigned char>(partial_[0]);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (partial_.size() == length) {
        char cp437;
        if (caller::utf8_char_to_cp437(partial_, cp437))
            keys_ += cp437; // a character CP437 does not have is no key
        partial_.clear();
    }
}

bool terminal_channel::fill(int timeout_ms)
{
    if (options_.script) {
        if (script_next_ < options_.script->size()) {
            keys_ += (*options_.script)[script_next_++];
            return true;
        }
        return false;
    }
    if (gone_)
        return false;
    pollfd p{options_.in_fd, POLLIN, 0};
    int ready;
    do
        ready = ::poll(&p, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    char buffer[512];
    ssize_t n;
    do
        n = ::read(options_.in_fd, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN)
        return false;
    if (n <= 0) {
        gone_ = true; // end of file, a hung-up tty (EIO) or a closed socket
        return true;
    }
    take({buffer, static_cast<size_t>(n)});
    return true;
}

int terminal_channel::poll_key()
{
    while (keys_.empty()) {
        if (gone_)
            throw caller_hung_up("the caller hung up");
        if (!fill(0)) {
            if (options_.script)
                throw caller_hung_up("the script of keys has run out");
            return -1;
        }
    }
    unsigned char key = static_cast<unsigned char>(keys_.front());
    keys_.erase(0, 1);
    return key;
}

// Only a key ends the wait: telnet commands or half a character do not.
bool terminal_channel::wait_for_input(int timeout_ms)
{
    if (!keys_.empty() || gone_)
        return true;
    if (options_.script)
        return script_next_ < options_.script->size();
    struct timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    int left = timeout_ms;
    for (;;) {
        if (!fill(left))
            return false;
        if (!keys_.empty() || gone_)
            return true;
        if (timeout_ms < 0)
            continue;
        struct timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        long long spent =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        left = timeout_ms - static_cast<int>(spent);
        if (left <= 0)
            return false;
    }
}

} // namespace host
