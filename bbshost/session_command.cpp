// bbshost session: one node of a live BBS in the terminal it runs in.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "bbshost/commands.h"
#include "bbshost/node_options.h"
#include "bbshost/online.h"
#include "bbshost/recovery.h"
#include "bbshost/session.h"
#include "bbshost/session_command.h"

namespace bbshost
{

namespace
{

volatile std::sig_atomic_t hang_up_signal = 0;

void on_hang_up(int)
{
    hang_up_signal = 1;
}

void on_interrupt(int) {}

// The caller's terminal in raw mode for as long as the session runs: one
// key at a time, no echo, ^C a key like any other. The plug-ins inherit it.
class raw_terminal
{
  public:
    explicit raw_terminal(int fd) : fd_(fd)
    {
        if (!::isatty(fd_) || ::tcgetattr(fd_, &saved_) != 0)
            return;
        struct termios raw = saved_;
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = ::tcsetattr(fd_, TCSADRAIN, &raw) == 0;
    }
    ~raw_terminal() { restore(); }
    raw_terminal(const raw_terminal &) = delete;
    raw_terminal &operator=(const raw_terminal &) = delete;

    void restore()
    {
        if (active_)
            ::tcsetattr(fd_, TCSADRAIN, &saved_);
        active_ = false;
    }

  private:
    int fd_;
    struct termios saved_ {
    };
    bool active_ = false;
};

// Where the caller's keys come from: the terminal, or the socket of a
// drop file's caller.
int caller_fd = 0;
bool caller_telnet = false;

// One byte of the caller, or -1 when the caller has gone: input ended, the
// terminal hung up, or a signal said so. One byte at a time, so that keys
// typed ahead stay for the plug-in that runs next.
int read_byte()
{
    for (;;) {
        if (hang_up_signal)
            return -1;
        pollfd p{caller_fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 250);
        if (ready < 0 && errno != EINTR)
            return -1;
        if (ready <= 0)
            continue;
        unsigned char key;
        ssize_t n = ::read(caller_fd, &key, 1);
        if (n == 1)
            return key;
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return -1;
    }
}

// The last key was CR: a telnet client sends Enter as CR NUL or CR LF.
bool after_cr = false;

// One key: telnet commands on a telnet socket are passed over, and so is
// the NUL or LF of a telnet Enter, which would otherwise be a key of its own.
int read_key()
{
    for (;;) {
        int key = read_byte();
        if (caller_telnet && after_cr && (key == '\0' || key == '\n')) {
            after_cr = false;
            continue;
        }
        if (key != 0xFF || !caller_telnet) {
            after_cr = key == '\r';
            return key;
        }
        after_cr = false;
        int command = read_byte();
        if (command == 0xFF)
            return 0xFF;
        if (command >= 0xFB && command <= 0xFE) { // WILL WONT DO DONT, and the option
            if (read_byte() < 0)
                return -1;
        } else if (command == 0xFA) { // a subnegotiation, up to IAC SE
            int last = 0, b;
            while ((b = read_byte()) >= 0 && !(last == 0xFF && b == 0xF0))
                last = b;
            if (b < 0)
                return -1;
        } else if (command < 0) {
            return -1;
        }
    }
}

// The caller's name, typed at log-on; nothing when the caller left.
std::optional<std::string> ask_name(node_session &s)
{
    for (;;) {
        s.say("\n\x07   What is your name? \x06");
        std::string name;
        for (;;) {
            int key = read_key();
            if (key < 0 || key == 0x03 || key == 0x04)
                return std::nullopt;
            if (key == '\r' || key == '\n')
                break;
            if ((key == 0x08 || key == 0x7F) && !name.empty()) {
                name.pop_back();
                s.say("\b \b");
            } else if (key >= 0x20 && key < 0x7F && name.size() < online_name_size - 1) {
                name += static_cast<char>(key);
                s.say(std::string(1, static_cast<char>(key)));
            }
        }
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        size_t first = name.find_first_not_of(' ');
        if (first != std::string::npos) {
            s.say("\n");
            return name.substr(first);
        }
    }
}

struct session_options {
    std::optional<std::string> info, pause, join_dir;
    std::vector<std::string> rest; // for parse_node_options
};

session_options take_session_options(const std::vector<std::string> &args)
{
    session_options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        std::optional<std::string> *field = a == "--info"       ? &o.info
                                            : a == "--pause"    ? &o.pause
                                            : a == "--join-dir" ? &o.join_dir
                                                                : nullptr;
        if (!field || i < 2) {
            o.rest.push_back(a);
            continue;
        }
        if (i + 1 >= args.size())
            throw usage_error{a + " needs a value"};
        *field = args[++i];
    }
    return o;
}

// Where the caller sits, for the ONLINE.PRO info text: "Local, pts/3".
std::string where_from()
{
    const char *tty = ::isatty(0) ? ::ttyname(0) : nullptr;
    if (!tty)
        return "Local";
    std::string name = tty;
    if (name.rfind("/dev/", 0) == 0)
        name.erase(0, 5);
    return "Local, " + name;
}

void set_name(node::node_run &c, const std::string &name, bool alias_too)
{
    std::memset(c.user.user_name, 0, sizeof c.user.user_name);
    std::memcpy(c.user.user_name, name.data(), std::min(name.size(), sizeof c.user.user_name));
    if (alias_too)
        std::memcpy(c.user.user_alt_name, c.user.user_name, sizeof c.user.user_alt_name);
}

// The caller's terminal is gone: what the plug-ins print and read from now
// on goes nowhere, so the log-off event still does its work.
void terminal_gone()
{
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0)
        return;
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (null > 1)
        ::close(null);
}

} // namespace

session_start read_session_start(const std::vector<std::string> &args)
{
    session_options so = take_session_options(args);
    node_options o = parse_node_options(so.rest, 2, false);
    node::node_run &c = o.context;
    session_start start;
    if (o.given.count("--input"))
        throw usage_error{"--input is for run: a session reads the caller's keys"};
    complete_node_options(o);
    if (o.config) {
        try {
            o.config->refuse_unknown_keys("session", {"join-dir", "pause", "menu", "rip-menu",
                                                      "info", "logon", "logoff", "view", "send"});
        } catch (const config_error &e) {
            throw usage_error{e.message};
        }
        start.settings = read_session_settings([&](const std::string &key) {
            const config_value *v = o.config->find("session", key);
            return v ? std::optional<std::string>(v->value) : std::nullopt;
        });
    }
    if (so.join_dir)
        start.settings.join_dir = *so.join_dir;
    if (so.pause)
        start.settings.pause = *so.pause;
    if (so.info)
        start.settings.info = *so.info;
    check_session_values(o, start.settings.join_dir, so.join_dir.has_value(), start.settings.pause,
                         so.pause.has_value());
    if (c.socket_fd >= 0 && c.peer.empty())
        c.peer = socket_peer(c.socket_fd);
    start.ask_name = !o.user_set && !o.door;
    start.alias_set = o.alias_set;
    start.options = std::move(o);
    return start;
}

int command_session(const std::vector<std::string> &args)
{
    session_start start;
    try {
        start = read_session_start(args);
    } catch (const usage_error &e) {
        std::fprintf(stderr, "bbshost session: %s\n", e.message.c_str());
        return 2;
    }
    const node::node_run &c = start.options.context;
    if (c.node < 1 || c.node > c.nodes) {
        std::fprintf(stderr, "bbshost session: node %d is not one of the %d nodes (--nodes)\n",
                     c.node, c.nodes);
        return 2;
    }
    if (start.settings.info.empty() && c.socket_fd < 0)
        start.settings.info = where_from();
    // The node is this session's until it ends; held by no other session.
    std::string in_use;
    start.node = start_node(start.options, start.settings, "bbshost session", in_use);
    if (!start.node) {
        std::fprintf(stderr, "bbshost session: %s\n", in_use.c_str());
        return 1;
    }
    return run_session(std::move(start));
}

int run_session(session_start start, const session_event &event)
{
    node::node_run &c = start.options.context;
    session_settings &settings = start.settings;
    if (c.socket_fd >= 0) {
        caller_fd = c.socket_fd;
        caller_telnet = c.telnet;
    }
    struct sigaction sa {
    };
    sa.sa_handler = on_hang_up;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGHUP, SIGTERM})
        ::sigaction(sig, &sa, nullptr);
    // ^C and ^\ end the plug-in that runs (its terminal takes them as
    // signals); the caller stays on.
    sa.sa_handler = on_interrupt;
    for (int sig : {SIGINT, SIGQUIT})
        ::sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    raw_terminal terminal(caller_fd);
    node_session s(c, settings, c.socket_fd >= 0 ? c.socket_fd : 1);
    // A session that can write no record and no join file would fail
    // silently all through: the sysop hears of it before the caller comes.
    if (std::string why = s.prepare_folders(); !why.empty()) {
        std::fprintf(stderr, "bbshost session: %s\n", why.c_str());
        terminal.restore();
        return 1;
    }
    if (start.ask_name) {
        s.say("\x0c\n\x03   Welcome to node \x01" + std::to_string(c.node) + "\n");
        auto name = ask_name(s);
        if (!name) {
            s.say("\x07\n"); // the shell's prompt on a line of its own, in its colour
            terminal.restore();
            return 0;
        }
        set_name(s.context(), *name, !start.alias_set);
    }

    s.log_on();
    if (event)
        event("log-on", s.context());
    bool bye = false;
    while (!bye && !s.gone() && !hang_up_signal) {
        s.show_menu();
        if (s.gone() || hang_up_signal || s.logoff_asked())
            break;
        int key = read_key();
        switch (key < 0 ? -1 : std::toupper(key)) {
        case -1:
            s.hang_up();
            break;
        case 'S':
            s.send_message();
            break;
        case 'W':
            s.whos_online();
            s.say("\n\x07   Press a key for the menu ");
            if (read_key() < 0)
                s.hang_up();
            break;
        case 'G':
        case 0x03: // ^C
        case 0x04: // ^D
            bye = true;
            break;
        default: // any other key shows the menu again
            break;
        }
        bye = bye || s.logoff_asked();
    }

    if (s.gone() || hang_up_signal) {
        s.hang_up();
        terminal.restore();
        terminal_gone();
        // Nor on a socket: joinoff's first word to a dropped caller would
        // end it before it withdrew anything.
        s.context().socket_fd = -1;
        s.context().telnet = false;
    }
    s.log_off();
    if (event)
        event("log-off", s.context());
    if (!s.gone()) {
        s.say("\x0c\n\x03   Good-bye, \x06" + caller_name(s.context()) +
              "\x03. Thanks for calling!\x07\n\n");
    }
    terminal.restore();
    return 0;
}

} // namespace bbshost
