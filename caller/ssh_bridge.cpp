#include "caller/ssh_bridge.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "caller/telnet.h"

namespace caller
{

struct ssh_identity {
    ssh_key key = nullptr;
    ~ssh_identity() { ssh_key_free(key); }
};

namespace
{

// The telnet bytes the bridge sends as a client would answer.
constexpr char iac = '\xff', sb = '\xfa', se = '\xf0', will = '\xfb', wont = '\xfc', do_ = '\xfd';
constexpr char opt_echo = 1, opt_sga = 3, opt_ttype = 24, opt_naws = 31;

const size_t longest_user = 64;

std::string naws(int columns, int rows)
{
    std::string s = {iac, sb, opt_naws};
    for (int v : {columns, rows})
        for (int b : {(v >> 8) & 0xFF, v & 0xFF}) {
            s += static_cast<char>(b);
            if (b == 0xFF)
                s += iac; // doubled inside a subnegotiation
        }
    return s + iac + se;
}

// The client's answers to the node's questions, sent before it asks: the
// node's negotiation then finds them waiting and does not wait for them.
std::string answers(const std::string &term, int columns, int rows, bool pty)
{
    std::string s;
    if (pty && !term.empty()) {
        s += {iac, will, opt_ttype, iac, sb, opt_ttype, 0};
        for (char c : term.substr(0, 40))
            if (static_cast<unsigned char>(c) > ' ' && c != iac)
                s += c;
        s += {iac, se};
    } else {
        s += {iac, wont, opt_ttype};
    }
    if (pty && columns > 0)
        s += std::string{iac, will, opt_naws} + naws(columns, rows);
    else
        s += {iac, wont, opt_naws};
    return s + std::string{iac, do_, opt_echo, iac, do_, opt_sga};
}

bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// One SSH call, from the key exchange on: libssh's callbacks answer the
// client, the pump moves the caller's bytes once the shell is asked for.
struct call {
    explicit call(int fd) : node_end(fd) {}
    int node_end;
    std::string user;
    std::string term;
    int columns = 0, rows = 0;
    bool pty = false;
    bool shell = false; // the hello has gone to the node: bytes flow
    bool done = false;
    ssh_channel channel = nullptr;
    telnet_filter telnet{}; // 0xFF doubled toward the node, its commands taken out
    ssh_channel_callbacks_struct channel_callbacks{};

    void to_node(std::string_view bytes)
    {
        if (!send_all(node_end, bytes))
            done = true;
    }

    // Any name and any password (or none) log on: the BBS asks who you are.
    static int on_password(ssh_session, const char *user, const char *, void *self)
    {
        static_cast<call *>(self)->user = user ? std::string(user).substr(0, longest_user) : "";
        return SSH_AUTH_SUCCESS;
    }
    static int on_none(ssh_session s, const char *user, void *self)
    {
        return on_password(s, user, nullptr, self);
    }
    static ssh_channel on_channel_open(ssh_session s, void *self)
    {
        auto &c = *static_cast<call *>(self);
        if (c.channel)
            return nullptr; // one session channel a call
        c.channel = ssh_channel_new(s);
        if (c.channel)
            ssh_set_channel_callbacks(c.channel, &c.channel_callbacks);
        return c.channel;
    }
    static int on_pty(ssh_session, ssh_channel, const char *term, int columns, int rows, int, int,
                      void *self)
    {
        auto &c = *static_cast<call *>(self);
        c.term = term ? term : "";
        c.columns = columns;
        c.rows = rows;
        c.pty = true;
        return 0;
    }
    // The shell is the BBS; an exec or subsystem request is refused, their
    // callbacks being unset.
    static int on_shell(ssh_session, ssh_channel, void *self)
    {
        auto &c = *static_cast<call *>(self);
        if (c.shell)
            return 1;
        std::string hello = "SSH ";
        for (char ch : c.user)
            hello += static_cast<unsigned char>(ch) < ' ' ? ' ' : ch;
        c.to_node(hello + "\n" + answers(c.term, c.columns, c.rows, c.pty));
        c.shell = true;
        return 0;
    }
    static int on_env(ssh_session, ssh_channel, const char *, const char *, void *) { return 0; }
    static int on_window(ssh_session, ssh_channel, int columns, int rows, int, int, void *self)
    {
        auto &c = *static_cast<call *>(self);
        if (c.shell)
            c.to_node(naws(columns, rows));
        return 0;
    }
    static int on_data(ssh_session, ssh_channel, void *data, uint32_t length, int, void *self)
    {
        auto &c = *static_cast<call *>(self);
        if (!c.shell)
            return 0; // kept by libssh until the node is there
        c.telnet.send(std::string_view(static_cast<const char *>(data), length));
        c.to_node(c.telnet.output());
        c.telnet.output().clear();
        return static_cast<int>(length);
    }
    // The caller's input has ended: the node hears it as a hang-up, and
    // what it still says goes out until it ends.
    static void on_eof(ssh_session, ssh_channel, void *self)
    {
        ::shutdown(static_cast<call *>(self)->node_end, SHUT_WR);
    }
    static void on_close(ssh_session, ssh_channel, void *self)
    {
        static_cast<call *>(self)->done = true;
    }
    static int on_node(socket_t fd, int revents, void *self)
    {
        auto &c = *static_cast<call *>(self);
        char buffer[4096];
        ssize_t n =
            (revents & (POLLIN | POLLHUP | POLLERR)) ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return 0;
        if (n <= 0) {
            c.done = true;
            return 0;
        }
        std::string data;
        c.telnet.receive(std::string_view(buffer, static_cast<size_t>(n)), data);
        c.telnet.output().clear(); // the node's questions are answered already
        if (!data.empty() && c.channel &&
            ssh_channel_write(c.channel, data.data(), data.size()) < 0)
            c.done = true;
        return 0;
    }
};

} // namespace

std::shared_ptr<ssh_identity> ssh_host_key(const std::string &path, std::string &error)
{
    auto id = std::make_shared<ssh_identity>();
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
            error = "the SSH host key " + path + " must be a file only its owner reads (chmod 600)";
            return nullptr;
        }
        if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &id->key) !=
            SSH_OK) {
            error = "cannot read the SSH host key " + path;
            return nullptr;
        }
        return id;
    }
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &id->key) != SSH_OK) {
        error = "cannot make an SSH host key";
        return nullptr;
    }
    // Made unreadable to others from its first byte, not chmod-ed after.
    mode_t old = ::umask(077);
    int rc = ssh_pki_export_privkey_file(id->key, nullptr, nullptr, nullptr, path.c_str());
    ::umask(old);
    if (rc != SSH_OK || ::chmod(path.c_str(), 0600) != 0) {
        error = "cannot write the SSH host key " + path;
        return nullptr;
    }
    return id;
}

void run_ssh_bridge(const ssh_identity &key, int tcp_fd, int node_end, int login_seconds)
{
    // Until the caller has logged on, the node's process waits for us: if
    // it ends (the server stops), so do we; an SSH client that never logs
    // on is cut off at the time.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::alarm(static_cast<unsigned>(login_seconds > 0 ? login_seconds : 30));

    // The bind takes the key as its own; this process ends without
    // freeing either.
    ssh_bind bind = ssh_bind_new();
    ssh_session s = ssh_new();
    call c(node_end);
    ssh_server_callbacks_struct server{};
    server.userdata = &c;
    server.auth_password_function = call::on_password;
    server.auth_none_function = call::on_none;
    server.channel_open_request_session_function = call::on_channel_open;
    ssh_callbacks_init(&server);
    ssh_channel_callbacks_struct &channel = c.channel_callbacks;
    channel.userdata = &c;
    channel.channel_pty_request_function = call::on_pty;
    channel.channel_shell_request_function = call::on_shell;
    channel.channel_env_request_function = call::on_env;
    channel.channel_pty_window_change_function = call::on_window;
    channel.channel_data_function = call::on_data;
    channel.channel_eof_function = call::on_eof;
    channel.channel_close_function = call::on_close;
    ssh_callbacks_init(&channel);

    if (!bind || !s || ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key.key) != SSH_OK ||
        ssh_bind_accept_fd(bind, s, tcp_fd) != SSH_OK)
        ::_exit(0);
    ssh_set_server_callbacks(s, &server);
    ssh_set_auth_methods(s, SSH_AUTH_METHOD_NONE | SSH_AUTH_METHOD_PASSWORD);
    if (ssh_handle_key_exchange(s) != SSH_OK)
        ::_exit(0); // a bad client, or gone: the node's process sees the end and lets go
    ssh_event event = ssh_event_new();
    ssh_event_add_session(event, s);
    while (!c.shell && !c.done && ssh_is_connected(s))
        if (ssh_event_dopoll(event, -1) == SSH_ERROR)
            ::_exit(0);
    if (!c.shell)
        ::_exit(0);
    ::alarm(0);
    ::prctl(PR_SET_PDEATHSIG, 0); // the node's good-bye must still reach the caller

    ssh_event_add_fd(event, node_end, POLLIN, call::on_node, &c);
    while (!c.done && ssh_is_connected(s) && !ssh_channel_is_closed(c.channel))
        if (ssh_event_dopoll(event, -1) == SSH_ERROR)
            break;
    ::shutdown(node_end, SHUT_RDWR);
    if (ssh_is_connected(s)) {
        ssh_channel_request_send_exit_status(c.channel, 0);
        ssh_channel_send_eof(c.channel);
        ssh_channel_close(c.channel);
        ssh_blocking_flush(s, 2000);
        ssh_disconnect(s);
    }
    ::_exit(0);
}

std::optional<std::string> read_ssh_hello(int node_end)
{
    std::string line;
    char c;
    for (;;) {
        ssize_t n = ::recv(node_end, &c, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || line.size() > longest_user + 8)
            return std::nullopt;
        if (c == '\n')
            break;
        line += c;
    }
    if (line.rfind("SSH ", 0) != 0)
        return std::nullopt;
    return line.substr(4);
}

} // namespace caller
