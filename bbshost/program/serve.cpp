// bbshost serve: the BBS on a TCP port. A supervisor accepts telnet callers
// (and SSH callers, on a port of their own) and forks one process per
// connection, which takes the lowest free node and runs the session of
// `bbshost session` on the socket. An SSH call's socket is the bridge's,
// which speaks telnet to the node.
#include <cctype>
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

#include "bbshost/program/verbs.h"
#include "bbshost/session/recovery.h"
#include "bbshost/session/session_run.h"
#include "bbshost/sysop/notes.h"
#include "bbshost/sysop/shown.h"
#include "caller/nowhere.h"
#include "caller/ssh_bridge.h"
#include "caller/terminal_type.h"
#include "node/node_files.h"
#include "caller/wake.h"

namespace fs = std::filesystem;

namespace bbshost
{

namespace
{

const char busy_line[] = "\r\nAll nodes are busy, please call again later.\r\n";
const char idle_line[] = "\r\n\r\n   You have been idle too long. Good-bye!\r\n";
const char closing_line[] = "\r\n\r\n   The BBS is closing now. Good-bye!\r\n";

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

// ------------------------------------------------------------ node choice
//
// ------------------------------------------------------------ the server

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
        // The kernel's whole queue: a burst of callers beyond it would wait unanswered.
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0)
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
    int fd; // the TCP connection
    std::string peer;
    bool idle_ended = false;
    int say_fd = -1; // where the server's own lines go: the node's end of an SSH bridge
};

// Where the server speaks to a caller: an SSH connection only through its
// bridge, which encrypts.
int say_fd(const connection &call)
{
    return call.say_fd >= 0 ? call.say_fd : call.fd;
}

// The SSH side of the server: the host key, loaded once, and the time a
// client has to log on.
struct ssh_side {
    std::shared_ptr<::caller::ssh_identity> key;
    int login_seconds = 30;
};

// An SSH call's two processes: the bridge (the SSH connection) and, on the
// other end of bridge_end, the node.
struct ssh_call {
    int tcp_fd = -1;
    int bridge_end = -1;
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

// The host key, kept in the BBS folder: the config file's, else the one
// the server runs in.
std::string ssh_key_path(const node_options &o)
{
    fs::path folder = o.config ? fs::path(o.config->path()).parent_path() : fs::path();
    return (folder / "ssh_host_key").string();
}

// An SSH user name stands for the caller's name unless it is one that a
// BBS gives to everyone.
std::string ssh_offered_name(const std::string &user)
{
    static const char *const generic[] = {"bbs",     "new",       "guest", "ssh",  "telnet",
                                          "visitor", "anonymous", "user",  "root", "login"};
    std::string folded;
    for (char ch : user) {
        if (ch < ' ' || ch > '~') // a name the caller's terminal would show otherwise
            return "";
        folded += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    for (const char *g : generic)
        if (folded == g)
            return "";
    return user;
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
void close_server_sockets(std::initializer_list<int> listeners,
                          const std::map<pid_t, connection> &calls)
{
    for (int fd : listeners)
        if (fd >= 0)
            ::close(fd);
    for (auto &[pid, call] : calls) {
        ::close(call.fd);
        if (call.say_fd >= 0)
            ::close(call.say_fd);
    }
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
    close_server_sockets({listener}, calls);
    server_signals_undone();
    for (const recovery &r :
         recover_stale_nodes(start.options.context, start.settings, lease_seconds(start.options)))
        note("recovered " + describe(r));
    ::_exit(0);
}

// The process of one call: the node it holds, the session on its socket.
[[noreturn]] void serve_call(session_start start, int fd, const std::string &peer,
                             bool charset_given, const ssh_side *ssh, ssh_call bridge)
{
    ::setsid(); // the server's terminal's ^C is for the server, not for each call
    server_signals_undone();
    struct sigaction ended {
    };
    ended.sa_handler = on_call_ended;
    sigemptyset(&ended.sa_mask);
    for (int sig : stop_signals)
        ::sigaction(sig, &ended, nullptr);
    ::caller::to_nowhere({0, 1});
    if (ssh) {
        std::fflush(nullptr);
        if (::fork() == 0) {
            ::close(fd);
            ::caller::run_ssh_bridge(*ssh->key, bridge.tcp_fd, bridge.bridge_end,
                                     ssh->login_seconds);
        }
        ::close(bridge.tcp_fd);
        ::close(bridge.bridge_end);
        // No node is taken before the caller has logged on.
        auto user = ::caller::read_ssh_hello(fd);
        if (!user)
            ::_exit(0);
        start.offered_name = ssh_offered_name(*user);
        if (start.settings.info.empty())
            start.settings.info = "SSH"; // who's online: how the caller came
    }

    // The lowest free node, held by this process for the call: its lease
    // lapses however the process ends.
    std::string busy;
    start.node = start_lowest_node(start.options, start.settings, busy);
    if (!start.node) {
        note("busy: refused " + peer + ", " + busy);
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
        note("call from " + peer + " on node " + std::to_string(node) +
                 " ended before the log-on");
        start.node.reset();
        std::fflush(nullptr);
        ::_exit(0);
    }
    std::string terminal = type.empty() ? "no terminal type" : "terminal " + shown(type, 40);
    if (auto w = channel->window(); w && w->columns > 0)
        terminal += " " + std::to_string(w->columns) + "x" + std::to_string(w->rows);
    if (!channel->we_echo())
        terminal += ", echo refused";
    note("connect node " + std::to_string(node) + " from " + peer + (ssh ? " by SSH" : "") + " (" +
         terminal + ", " + c.charset + ")");
    start.channel = std::move(channel);
    start.any_node = true;
    int code = run_session(std::move(start), [&](const char *event, const node::node_run &run) {
        note(std::string(event) + " node " + std::to_string(run.node) + " from " + run.peer + ": " +
             shown(caller_name(run), shown_to::sysop, 99));
    });
    std::fflush(nullptr);
    ::_exit(code);
}

} // namespace

namespace
{

// The calls in progress, by the pid of their process.
using call_table = std::map<pid_t, connection>;

// The BBS a server needs before its first caller: a node, the system
// folder for the node locks, folders this account can write. Gives the
// exit code to stop with, or 0.
int check_bbs(const session_start &start)
{
    const node::node_run &c = start.options.context;
    if (c.nodes < 1) {
        note("the BBS needs at least one node (--nodes)");
        return 2;
    }
    std::string lock_dir = node::node_files(c).lock_folder();
    std::error_code ec;
    if (lock_dir.empty() || (fs::create_directories(lock_dir, ec), !fs::is_directory(lock_dir))) {
        note("no folder for the system folder " + c.system_dir);
        return 2;
    }
    // Without them every call would fail, each caller told the nodes are
    // busy: the sysop hears of it before the first call, as a session does.
    if (std::string why = node_session(c, start.settings).prepare_folders(); !why.empty()) {
        note(why);
        return 1;
    }
    return 0;
}

// The server's signals: a stop signal or a call's end wakes the loop.
// Gives the mask that holds them off while a call's process is forked.
sigset_t take_server_signals()
{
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
    return blocked;
}

// Calls whose process ended; a killed one's node is logged off for it.
void reap_calls(call_table &calls, const session_start &start, int listener)
{
    int status;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        auto it = calls.find(pid);
        if (it == calls.end())
            continue;
        bool killed = WIFSIGNALED(status);
        if (killed)
            note("call from " + it->second.peer + ": its process ended by signal " +
                 std::to_string(WTERMSIG(status)));
        ::close(it->second.fd);
        if (it->second.say_fd >= 0)
            ::close(it->second.say_fd);
        calls.erase(it);
        if (killed)
            log_off_dead_calls(start, listener, calls);
    }
}

// A caller silent for the idle time is told so and hung up on.
void end_idle_calls(call_table &calls, double idle_minutes)
{
    if (idle_minutes <= 0)
        return;
    long long limit_ms = static_cast<long long>(idle_minutes * 60000);
    for (auto &[pid, call] : calls) {
        long long idle = idle_ms(call.fd);
        if (call.idle_ended || idle < limit_ms)
            continue;
        call.idle_ended = true;
        note("idle call from " + call.peer);
        send_all(say_fd(call), idle_line, MSG_DONTWAIT);
        ::kill(pid, SIGHUP);
    }
}

// The next caller: refused at the limit, else given a process of its own.
// An SSH caller at the limit is let go unspoken to: telling them needs the
// key exchange.
void accept_call(call_table &calls, session_start &start, int listener, int ssh_listener,
                 const ssh_side *ssh, int limit, bool charset_given, const sigset_t &blocked)
{
    int from = ssh ? ssh_listener : listener;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = ::accept4(from, reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
            note(std::string("cannot accept a call: ") + std::strerror(errno));
            ::poll(nullptr, 0, 200); // out of descriptors: do not spin
        }
        return;
    }
    std::string peer = socket_peer(fd);
    if (static_cast<int>(calls.size()) >= limit) {
        note("busy: refused " + peer + (ssh ? " (SSH)" : "") + ", at the connection limit");
        if (!ssh)
            send_all(fd, busy_line, MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        return;
    }
    // An SSH call: the node's end and the bridge's.
    int ends[2] = {-1, -1};
    if (ssh && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        note("cannot make the SSH bridge for " + peer + ": " + std::strerror(errno));
        ::close(fd);
        return;
    }
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        close_server_sockets({listener, ssh_listener}, calls);
        if (ssh)
            serve_call(std::move(start), ends[0], peer, charset_given, ssh, {fd, ends[1]});
        serve_call(std::move(start), fd, peer, charset_given, nullptr, {});
    }
    ::sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    if (ends[1] >= 0)
        ::close(ends[1]);
    if (pid < 0) {
        note("cannot start a process for " + peer + ": " + std::strerror(errno));
        if (!ssh)
            send_all(fd, busy_line, MSG_DONTWAIT);
        ::close(fd);
        if (ends[0] >= 0)
            ::close(ends[0]);
        return;
    }
    calls[pid] = connection{fd, peer, false, ends[0]};
}

// Every caller logged off as on a hang-up, killed after 30 s. True when
// all ended by themselves.
bool stop_calls(call_table &calls, const session_start &start)
{
    note("stopping: logging off " + std::to_string(calls.size()) +
         (calls.size() == 1 ? " caller" : " callers"));
    for (auto &[pid, call] : calls) {
        send_all(say_fd(call), closing_line, MSG_DONTWAIT);
        ::kill(pid, SIGTERM);
    }
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!calls.empty() && std::chrono::steady_clock::now() < give_up) {
        pollfd p{::caller::signal_wake_fd(), POLLIN, 0};
        ::poll(&p, 1, 200);
        ::caller::take_signal_wake();
        reap_calls(calls, start, -1);
    }
    for (auto &[pid, call] : calls) {
        note("the call from " + call.peer + " did not end; killed");
        ::kill(pid, SIGKILL);
    }
    bool clean = calls.empty();
    for (auto &[pid, call] : calls) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(call.fd);
        if (call.say_fd >= 0)
            ::close(call.say_fd);
    }
    return clean;
}

} // namespace

int command_serve(const std::vector<std::string> &args)
{
    session_start start;
    try {
        start = read_session_start(args, verb_serve);
    } catch (const usage_error &e) {
        complain("bbshost serve", e.message);
        return 2;
    }
    notes_to("bbshost serve", start.options, true);
    if (int code = check_bbs(start))
        return code;
    const serve_settings &so = start.options.serve;
    const node::node_run &c = start.options.context;
    int limit = so.limit > 0 ? so.limit : c.nodes;
    bool charset_given = start.options.given.count("--charset") ||
                         (start.options.config && start.options.config->find("bbs", "charset"));

    std::string error;
    int listener = open_listener(so.listen, error);
    if (listener < 0) {
        note(error);
        return 2;
    }
    ssh_side ssh;
    int ssh_listener = -1;
    if (!so.ssh.empty()) {
        ssh.login_seconds = so.ssh_login_seconds;
        ssh.key = ::caller::ssh_host_key(ssh_key_path(start.options), error);
        if (ssh.key)
            ssh_listener = open_listener(so.ssh, error);
        if (ssh_listener < 0) {
            note(error);
            ::close(listener);
            return 2;
        }
    }
    ::caller::make_signal_wake();
    if (::caller::signal_wake_fd() < 0) {
        note(std::string("cannot make a pipe: ") + std::strerror(errno));
        return 1;
    }
    sigset_t blocked = take_server_signals();
    note("listening on " + local_address(listener) +
         (ssh_listener >= 0 ? ", SSH on " + local_address(ssh_listener) : "") + " for " +
         std::to_string(c.nodes) + " nodes, at most " + std::to_string(limit) + " callers");

    call_table calls;
    while (!stop_signal) {
        pollfd p[3] = {{::caller::signal_wake_fd(), POLLIN, 0},
                       {listener, POLLIN, 0},
                       {ssh_listener, POLLIN, 0}};
        int ready = ::poll(p, ssh_listener >= 0 ? 3 : 2, 1000);
        ::caller::take_signal_wake();
        reap_calls(calls, start, listener);
        end_idle_calls(calls, so.idle_minutes);
        for (int i = 1; i < 3 && ready > 0 && !stop_signal; ++i)
            if (p[i].revents & POLLIN)
                accept_call(calls, start, listener, ssh_listener, i == 2 ? &ssh : nullptr, limit,
                            charset_given, blocked);
    }
    ::close(listener);
    if (ssh_listener >= 0)
        ::close(ssh_listener);
    bool clean = stop_calls(calls, start);
    note("stopped");
    return clean ? 0 : 1;
}

} // namespace bbshost
