// bbshost serve: the BBS on a TCP port. A supervisor accepts telnet callers
// and forks one process per connection, which takes the lowest free node
// and runs the session of `bbshost session` on the socket.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bbshost/commands.h"
#include "bbshost/recovery.h"
#include "bbshost/session_command.h"
#include "caller/terminal_type.h"
#include "caller/wake.h"

namespace fs = std::filesystem;

namespace bbshost
{

namespace
{

const char busy_line[] = "\r\nAll nodes are busy, please call again later.\r\n";
const char idle_line[] = "\r\n\r\n   You have been idle too long. Good-bye!\r\n";
const char closing_line[] = "\r\n\r\n   The BBS is closing now. Good-bye!\r\n";

// One line on stderr, in one write so that the lines of the processes do
// not mix: "2025-06-01 20:15:02 log-on node 2 from 127.0.0.1: Anna Berg".
void log_line(const std::string &text)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    std::string line = stamp + text + "\n";
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
}

// Sends to a caller, waiting for room. The server process itself passes
// MSG_DONTWAIT: a caller who stops reading must not hold up every call, so
// what does not fit now is given up.
void send_all(int fd, std::string_view bytes, int flags = 0)
{
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// The client's terminal type as the log shows it: printable, short.
std::string shown_type(const std::string &type)
{
    std::string out;
    for (char ch : type)
        if (ch > 0x20 && ch < 0x7F && out.size() < 40)
            out += ch;
    return out;
}

// ------------------------------------------------------------ node choice
//
// ------------------------------------------------------------ the server

struct serve_options {
    std::string listen = "127.0.0.1:2323";
    int limit = 0;            // 0: as many as there are nodes
    double idle_minutes = 10; // 0: no limit
};

// Serve's own options out of args; the rest are session's.
std::vector<std::string> take_serve_options(const std::vector<std::string> &args,
                                            std::optional<std::string> &listen,
                                            std::optional<std::string> &limit,
                                            std::optional<std::string> &idle)
{
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        std::optional<std::string> *field = a == "--listen"  ? &listen
                                            : a == "--limit" ? &limit
                                            : a == "--idle"  ? &idle
                                                             : nullptr;
        if (!field || i < 2) {
            rest.push_back(a);
            continue;
        }
        if (i + 1 >= args.size())
            throw usage_error{a + " needs a value"};
        *field = args[++i];
    }
    return rest;
}

int parse_limit(const std::string &text)
{
    auto n = parse_number(text, 1, 32767);
    if (!n)
        throw usage_error{"the connection limit is a whole number from 1 to 32767, not '" + text +
                          "'"};
    return static_cast<int>(*n);
}

double parse_idle(const std::string &text)
{
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !(v >= 0) || v > 24 * 60)
        throw usage_error{"the idle time is minutes from 0 (no limit) to 1440, not '" + text + "'"};
    return v;
}

// "ADDR:PORT", "[V6ADDR]:PORT" or ":PORT" (every address).
int open_listener(const std::string &where, std::string &error)
{
    size_t colon = where.rfind(':');
    if (colon == std::string::npos) {
        error = "--listen takes ADDR:PORT, such as 127.0.0.1:2323, not '" + where + "'";
        return -1;
    }
    std::string host = where.substr(0, colon), port = where.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (!parse_number(port, 0, 65535)) {
        error = "--listen: '" + port + "' is not a port number";
        return -1;
    }
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "--listen: " + where + ": " + ::gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo *a = found; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 16) == 0)
            break;
        error = "cannot listen on " + where + ": " + std::strerror(errno);
        if (errno == EADDRINUSE)
            error += " (is another bbshost serve running?)";
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    return fd;
}

std::string local_address(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        ::getnameinfo(reinterpret_cast<sockaddr *>(&address), length, host, sizeof host, port,
                      sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    std::string h = host;
    return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + port;
}

// Milliseconds since the caller last sent anything; -1 when unknown.
long long idle_ms(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return -1;
    return info.tcpi_last_data_recv;
}

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop(int sig)
{
    stop_signal = sig;
    ::caller::wake_on_signal();
}

extern "C" void on_child(int)
{
    ::caller::wake_on_signal();
}

struct connection {
    int fd;
    std::string peer;
    bool idle_ended = false;
};

const int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};

// A call's process before its session sets its own handlers: the server
// stopping, or the line dropping, ends the call there without a log-off.
volatile std::sig_atomic_t call_ended = 0;

extern "C" void on_call_ended(int)
{
    call_ended = 1;
    ::caller::wake_on_signal();
}

// The terminal type did not say how the caller's terminal shows the PC's
// frames: one question, with the frame drawn both ways. Enter or any other
// key takes UTF-8, which most terminals of today show. Nothing when the
// caller hung up, or a signal ended the call, before answering.
std::optional<std::string> ask_charset(::caller::terminal_channel &channel)
{
    const char frame[] = "\xC9\xCD\xCD\xCD\xCD\xBB";
    channel.send_text("\n\x07   Which line shows a frame?\n\n\x01   1  \x07");
    channel.set_utf8(false);
    channel.send_screen(frame);
    channel.set_utf8(true);
    channel.send_text("\n\x01   2  \x07");
    channel.send_screen(frame);
    channel.send_text("\n\n\x07   Press 1 or 2: ");
    int key = -1;
    try {
        while (key < 0 && !call_ended && channel.wait_for_input(-1) && !channel.gone())
            key = channel.poll_key();
    } catch (const ::caller::hung_up &) {
        return std::nullopt;
    }
    if (key < 0)
        return std::nullopt;
    bool cp437 = key == '1';
    channel.send_text(cp437 ? "1\n" : "2\n");
    return cp437 ? "cp437" : "utf8";
}

// A process forked from the server takes the signals back as a process of
// its own has them: their usual meaning, none of them blocked, and a wake
// pipe of its own, so that its waits never take the server's wake.
void server_signals_undone()
{
    struct sigaction dfl {
    };
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigset_t all;
    sigemptyset(&all);
    for (int sig : stop_signals) {
        ::sigaction(sig, &dfl, nullptr);
        sigaddset(&all, sig);
    }
    ::sigaction(SIGCHLD, &dfl, nullptr);
    sigaddset(&all, SIGCHLD);
    ::caller::make_signal_wake();
    ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
}

// In a process forked from the server: the port and the callers' sockets
// are the server's, and stay open only as long as it keeps them.
void close_server_sockets(int listener, const std::map<pid_t, connection> &calls)
{
    ::close(listener);
    for (auto &[pid, call] : calls)
        ::close(call.fd);
}

// A call's process that was killed left its node held by a dead process:
// that node is logged off now, as its own log-off would have done it, in a
// process of its own so that the server's signals stay the server's.
void log_off_dead_calls(const session_start &start, int listener,
                        const std::map<pid_t, connection> &calls)
{
    pid_t pid = ::fork();
    if (pid != 0)
        return; // reaped with the calls; a failed fork leaves it to the next node start
    close_server_sockets(listener, calls);
    server_signals_undone();
    for (const recovery &r :
         recover_stale_nodes(start.options.context, start.settings, lease_seconds(start.options)))
        log_line("recovered " + describe(r));
    ::_exit(0);
}

// The process of one call: the node it holds, the session on its socket.
[[noreturn]] void serve_call(session_start start, int fd, const std::string &peer,
                             bool charset_given)
{
    ::setsid(); // the server's terminal's ^C is for the server, not for each call
    server_signals_undone();
    struct sigaction ended {
    };
    ended.sa_handler = on_call_ended;
    sigemptyset(&ended.sa_mask);
    for (int sig : stop_signals)
        ::sigaction(sig, &ended, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        if (null > 2)
            ::close(null);
    }

    // a plug-in given by path runs as a process of its own on this socket
    ::fcntl(fd, F_SETFD, 0);
    // The lowest free node, held by this process for the call: its lease
    // lapses however the process ends.
    std::string busy;
    start.node = start_lowest_node(start.options, start.settings, "bbshost serve", busy);
    if (!start.node) {
        log_line("busy: refused " + peer + ", " + busy);
        send_all(fd, busy_line);
        ::shutdown(fd, SHUT_WR);
        ::_exit(0);
    }
    // Character mode, the window size and the terminal type, asked for at
    // once; keys typed meanwhile stay in the channel for the session.
    ::caller::terminal_options o;
    o.in_fd = o.out_fd = fd;
    o.telnet = true;
    o.ansi = start.options.context.ansi;
    auto channel = std::make_unique<::caller::terminal_channel>(o);
    channel->negotiate(1500);
    node::node_run &c = start.options.context;
    int node = c.node;
    c.socket_fd = fd;
    c.telnet = true;
    c.peer = peer;
    std::string type = channel->terminal_type();
    std::optional<std::string> charset = "";
    if (!charset_given) {
        charset = ::caller::charset_of_terminal(type);
        if (!charset)
            charset = call_ended ? std::nullopt : ask_charset(*channel);
        if (charset)
            c.charset = *charset;
    }
    if (!charset || call_ended) {
        // Gone before the log-on: nothing to log off, the node free again.
        log_line("call from " + peer + " on node " + std::to_string(node) +
                 " ended before the log-on");
        start.node.reset();
        std::fflush(nullptr);
        ::_exit(0);
    }
    std::string terminal = type.empty() ? "no terminal type" : "terminal " + shown_type(type);
    if (auto w = channel->window(); w && w->columns > 0)
        terminal += " " + std::to_string(w->columns) + "x" + std::to_string(w->rows);
    if (!channel->we_echo())
        terminal += ", echo refused";
    log_line("connect node " + std::to_string(node) + " from " + peer + " (" + terminal + ", " +
             c.charset + ")");
    start.channel = std::move(channel);
    start.any_node = true;
    int code = run_session(std::move(start), [&](const char *event, const node::node_run &run) {
        log_line(std::string(event) + " node " + std::to_string(run.node) + " from " + run.peer +
                 ": " + sysop_text(caller_name(run)));
    });
    std::fflush(nullptr);
    ::_exit(code);
}

} // namespace

int command_serve(const std::vector<std::string> &args)
{
    serve_options so;
    session_start start;
    try {
        std::optional<std::string> listen, limit, idle;
        std::vector<std::string> rest = take_serve_options(args, listen, limit, idle);
        for (size_t i = 2; i < rest.size(); ++i)
            for (const char *own : {"--node", "--user", "--alias", "--dropfile"})
                if (rest[i] == own)
                    throw usage_error{rest[i] + " is not for serve: each caller gets a node and "
                                                "gives a name"};
        start = read_session_start(rest);
        if (const auto &config = start.options.config) {
            try {
                config->refuse_unknown_keys("serve", {"listen", "limit", "idle"});
            } catch (const config_error &e) {
                throw usage_error{e.message};
            }
            auto key = [&](const char *name, std::optional<std::string> &field) {
                const config_value *v = config->find("serve", name);
                if (v && !field)
                    field = v->value;
            };
            key("listen", listen);
            key("limit", limit);
            key("idle", idle);
        }
        if (listen)
            so.listen = *listen;
        if (limit)
            so.limit = parse_limit(*limit);
        if (idle)
            so.idle_minutes = parse_idle(*idle);
    } catch (const usage_error &e) {
        std::fprintf(stderr, "bbshost serve: %s\n", e.message.c_str());
        return 2;
    }
    const node::node_run &c = start.options.context;
    if (c.nodes < 1) {
        std::fprintf(stderr, "bbshost serve: the BBS needs at least one node (--nodes)\n");
        return 2;
    }
    int limit = so.limit > 0 ? so.limit : c.nodes;
    bool charset_given = start.options.given.count("--charset") ||
                         (start.options.config && start.options.config->find("bbs", "charset"));

    // The node locks live in the system folder; it must be there.
    std::string lock_dir = lock_folder(c);
    std::error_code ec;
    if (lock_dir.empty() || (fs::create_directories(lock_dir, ec), !fs::is_directory(lock_dir))) {
        std::fprintf(stderr, "bbshost serve: no folder for the system folder %s\n",
                     c.system_dir.c_str());
        return 2;
    }
    // Without them every call would fail, each caller told the nodes are
    // busy: the sysop hears of it before the first call, as a session does.
    if (std::string why = node_session(c, start.settings).prepare_folders(); !why.empty()) {
        std::fprintf(stderr, "bbshost serve: %s\n", why.c_str());
        return 1;
    }

    std::string error;
    int listener = open_listener(so.listen, error);
    if (listener < 0) {
        std::fprintf(stderr, "bbshost serve: %s\n", error.c_str());
        return 2;
    }
    ::caller::make_signal_wake();
    if (::caller::signal_wake_fd() < 0) {
        std::fprintf(stderr, "bbshost serve: cannot make a pipe: %s\n", std::strerror(errno));
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_stop;
    for (int sig : stop_signals)
        ::sigaction(sig, &sa, nullptr);
    sa.sa_handler = on_child;
    sa.sa_flags = SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &sa, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : stop_signals)
        sigaddset(&blocked, sig);
    sigaddset(&blocked, SIGCHLD);

    log_line("listening on " + local_address(listener) + " for " + std::to_string(c.nodes) +
             " nodes, at most " + std::to_string(limit) + " callers");

    std::map<pid_t, connection> calls;
    auto reap = [&] {
        int status;
        pid_t pid;
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
            auto it = calls.find(pid);
            if (it == calls.end())
                continue;
            bool killed = WIFSIGNALED(status);
            if (killed)
                log_line("call from " + it->second.peer + ": its process ended by signal " +
                         std::to_string(WTERMSIG(status)));
            ::close(it->second.fd);
            calls.erase(it);
            if (killed)
                log_off_dead_calls(start, listener, calls);
        }
    };

    while (!stop_signal) {
        pollfd p[2] = {{listener, POLLIN, 0}, {::caller::signal_wake_fd(), POLLIN, 0}};
        int ready = ::poll(p, 2, 1000);
        ::caller::take_signal_wake();
        reap();
        if (so.idle_minutes > 0) {
            long long limit_ms = static_cast<long long>(so.idle_minutes * 60000);
            for (auto &[pid, call] : calls) {
                long long idle = idle_ms(call.fd);
                if (call.idle_ended || idle < limit_ms)
                    continue;
                call.idle_ended = true;
                log_line("idle call from " + call.peer);
                send_all(call.fd, idle_line, MSG_DONTWAIT);
                ::kill(pid, SIGHUP);
            }
        }
        if (ready <= 0 || !(p[0].revents & POLLIN) || stop_signal)
            continue;

        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int fd = ::accept4(listener, reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                log_line(std::string("cannot accept a call: ") + std::strerror(errno));
                ::poll(nullptr, 0, 200); // out of descriptors: do not spin
            }
            continue;
        }
        std::string peer = socket_peer(fd);
        if (static_cast<int>(calls.size()) >= limit) {
            log_line("busy: refused " + peer + ", at the connection limit");
            send_all(fd, busy_line, MSG_DONTWAIT);
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
            continue;
        }

        ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            close_server_sockets(listener, calls);
            serve_call(std::move(start), fd, peer, charset_given);
        }
        ::sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
        if (pid < 0) {
            log_line("cannot start a process for " + peer + ": " + std::strerror(errno));
            send_all(fd, busy_line, MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        calls[pid] = connection{fd, peer};
    }

    // Every caller logged off as on a hang-up, then out.
    ::close(listener);
    listener = -1;
    log_line("stopping: logging off " + std::to_string(calls.size()) +
             (calls.size() == 1 ? " caller" : " callers"));
    for (auto &[pid, call] : calls) {
        send_all(call.fd, closing_line, MSG_DONTWAIT);
        ::kill(pid, SIGTERM);
    }
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!calls.empty() && std::chrono::steady_clock::now() < give_up) {
        pollfd p{::caller::signal_wake_fd(), POLLIN, 0};
        ::poll(&p, 1, 200);
        ::caller::take_signal_wake();
        reap();
    }
    for (auto &[pid, call] : calls) {
        log_line("the call from " + call.peer + " did not end; killed");
        ::kill(pid, SIGKILL);
    }
    bool clean = calls.empty();
    for (auto &[pid, call] : calls) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(call.fd);
    }
    log_line("stopped");
    return clean ? 0 : 1;
}

} // namespace bbshost
