// bbshost serve: a real server on a free port of its own, called by the
// Debian telnet client in tmux and by a scripted client on a plain socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "node/node_lock.h"
#include "testkit/harness.h"
#include "testkit/shell.h"
#include "testkit/tmux.h"

namespace
{

using namespace std::chrono_literals;
using sh::output_of;

bool fs_exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool shows(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Polls until done() or 20 s have passed.
template <class F> bool eventually(F done)
{
    for (int i = 0; i < 400; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// `bbshost serve` in a BBS folder on port 0; the port it got comes from
// its first log line. Stopped with SIGTERM at the end.
class server
{
  public:
    server(const harness::temp_bbs &bbs, std::vector<std::string> extra = {})
        : bbs_(bbs), log_(bbs.native("serve.log"))
    {
        std::vector<std::string> args = {std::string(JOIN_BIN_DIR) + "/bbshost", "serve",
                                         "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            ::dup2(::open("/dev/null", O_RDWR), 0);
            if (::chdir(bbs.root().c_str()) != 0)
                ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        eventually([&] {
            std::string l = log();
            size_t at = l.find("listening on 127.0.0.1:");
            if (at == std::string::npos)
                return false;
            port_ = std::atoi(l.c_str() + at + 23);
            if (size_t ssh = l.find(", SSH on 127.0.0.1:", at); ssh != std::string::npos)
                ssh_port_ = std::atoi(l.c_str() + ssh + 19);
            return true;
        });
    }
    ~server()
    {
        if (pid_ > 0 && stop() < 0)
            ADD_FAILURE() << "serve did not stop";
    }

    int port() const { return port_; }
    int ssh_port() const { return ssh_port_; }
    pid_t pid() const { return pid_; }
    std::string log() const { return bbs_.read("serve.log").value_or(""); }
    // SIGTERM, then its exit code (-1: killed after 30 s, or not normal).
    int stop()
    {
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(100ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }

  private:
    const harness::temp_bbs &bbs_;
    std::string log_;
    pid_t pid_ = -1;
    int port_ = 0;
    int ssh_port_ = 0;
};

constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s += static_cast<char>(c);
    return s;
}

// A caller on a plain socket: what it sends is scripted, what it got is kept.
class client
{
  public:
    explicit client(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~client() { close(); }
    bool connected() const { return connected_; }
    void send(const std::string &b) { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Reads until got() holds text (from byte from on), the server
    // closes, or 20 s pass.
    bool wait_for(const std::string &text, size_t from = 0)
    {
        auto end = std::chrono::steady_clock::now() + 20s;
        auto there = [&] { return got_.find(text, from) != std::string::npos; };
        while (!there() && !closed_ && std::chrono::steady_clock::now() < end)
            take(100);
        return there();
    }
    // Reads until the server closes (or 20 s pass).
    bool wait_for_close()
    {
        auto end = std::chrono::steady_clock::now() + 20s;
        while (!closed_ && std::chrono::steady_clock::now() < end)
            take(100);
        return closed_;
    }
    const std::string &got() const { return got_; }
    // Gives the name at the prompt and waits for the menu.
    bool log_on(const std::string &name);

  private:
    void take(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return;
        char b[4096];
        ssize_t n = ::recv(fd_, b, sizeof b, 0);
        if (n <= 0)
            closed_ = true;
        else
            got_.append(b, static_cast<size_t>(n));
    }
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string got_;
};

const char menu_mark[] = "SERVE MENU: [S]end [W]ho [G]ood-bye";

bool client::log_on(const std::string &name)
{
    if (!wait_for("What is your name? "))
        return false;
    send(name + "\r");
    return wait_for(menu_mark);
}

// A BBS of nodes nodes whose menu screen is a CP437 box around the mark.
// A BBS for the callers of a test; with a charset set the server asks the
// callers' terminals nothing about it.
void make_bbs(const harness::temp_bbs &bbs, int nodes, const std::string &more_config = "",
              const std::string &charset = "utf8")
{
    std::string set = charset.empty() ? "" : "charset = " + charset + "\n";
    bbs.write("bbshost.conf", "[bbs]\nnodes = " + std::to_string(nodes) + "\ndrive = C=.\n" + set +
                                  "[session]\npause = 0\n" + more_config);
    bbs.write("PB/TEXT/MENU.ANS", std::string("\xC9\xCD\xCD\xBB ") + menu_mark + "\r\n");
}

std::string record(std::string_view name, std::string_view info)
{
    std::string r(64, '\0');
    r.replace(0, name.size(), name);
    r.replace(36, info.size(), info);
    return r;
}

// ------------------------------------------------------------ telnet in tmux

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(Serve, TwoTelnetCallersMeet_NoticesMessageWhoIsOnAndLogOff)
{
    if (!(sh::tmux_windows::available() && std::system("command -v telnet >/dev/null") == 0))
        GTEST_SKIP() << "no tmux or no telnet client (inetutils-telnet)";
    harness::temp_bbs bbs;
    make_bbs(bbs, 3);
    server serve(bbs);
    ASSERT_GT(serve.port(), 0) << serve.log();
    std::string call = "telnet 127.0.0.1 " + std::to_string(serve.port());

    // Anna calls first and gets node 1; Bob gets node 2 while she is at
    // the name prompt, and logs on first.
    sh::tmux_windows t("join-serve");
    t.open("anna", call);
    ASSERT_TRUE(shows(t.wait_for("anna", {"What is your name?"}), "Welcome to node 1"));
    t.open("bob", call);
    ASSERT_TRUE(shows(t.wait_for("bob", {"What is your name?"}), "Welcome to node 2"));
    // what the caller types is echoed once, by the server, in character mode
    t.type("bob", "Bob Smith");
    std::string s = t.wait_for("bob", {"What is your name? Bob Smith"});
    EXPECT_EQ(count(s, "Bob Smith"), 1u) << s;
    t.enter("bob");
    s = t.wait_for("bob", {menu_mark});
    ASSERT_TRUE(shows(s, menu_mark)) << s;
    EXPECT_TRUE(shows(s, "╔══╗ ")) << s; // CP437 box as UTF-8

    t.type("anna", "Anna Berg");
    s = t.wait_for("anna", {"What is your name? Anna Berg"});
    EXPECT_EQ(count(s, "Anna Berg"), 1u) << s;
    t.enter("anna");
    s = t.wait_for("anna", {menu_mark});
    ASSERT_TRUE(shows(s, menu_mark)) << s;
    // where a caller is from is the sysop's to know, not the other callers'
    EXPECT_EQ(bbs.read("PB/ONLINE.PRO"), record("Anna Berg", "Telnet") +
                                             record("Bob Smith", "Telnet") + std::string(64, '\0'));

    // Bob, waiting at the menu, is shown Anna's log-on notice in its box
    s = t.wait_for("bob", {"Joined You", "<ENTER>"});
    EXPECT_TRUE(shows(s, "    Anna Berg            : Joined You On This Bbs On Node :  01")) << s;
    EXPECT_TRUE(shows(s, "╔═════")) << s;
    t.enter("bob");
    ASSERT_TRUE(shows(t.wait_for("bob", {menu_mark}), menu_mark)) << t.screen("bob");

    // Bob leaves Anna a message
    t.type("bob", "s");
    s = t.wait_for("bob", {"Would you like to send a message"});
    EXPECT_TRUE(shows(s, "   Node 01 : Anna Berg")) << s;
    t.type("bob", "y");
    t.wait_for("bob", {"maximum 60 Chars"});
    t.type("bob", "Lunch at noon?");
    t.enter("bob");
    s = t.wait_for("bob", {"NodeNumber"});
    EXPECT_EQ(count(s, "Lunch at noon?"), 1u) << s;
    t.type("bob", "1");
    t.enter("bob");
    ASSERT_TRUE(shows(t.wait_for("bob", {menu_mark}), menu_mark)) << t.screen("bob");

    s = t.wait_for("anna", {"Left a message", "Press Enter To Continue !"});
    EXPECT_TRUE(shows(s, "    Bob Smith            : Left a message To You On Node  :  02")) << s;
    EXPECT_TRUE(shows(s, "    MSG: Lunch at noon?")) << s;
    t.enter("anna");
    t.wait_for("anna", {"<ENTER>"});
    t.enter("anna");
    ASSERT_TRUE(shows(t.wait_for("anna", {menu_mark}), menu_mark)) << t.screen("anna");

    // both in who's online, from where they called
    t.type("anna", "w");
    s = t.wait_for("anna", {"Who is on-line", "Press a key"});
    EXPECT_TRUE(shows(s, "   01    Anna Berg                  Telnet            Looking who is on"))
        << s;
    EXPECT_TRUE(shows(s, "   02    Bob Smith                  Telnet            At the main menu"))
        << s;
    EXPECT_TRUE(shows(s, "Press a key for the menu")) << s;
    t.type("anna", " ");
    ASSERT_TRUE(shows(t.wait_for("anna", {menu_mark}), menu_mark)) << t.screen("anna");

    // Bob's client is closed: he is logged off, and Anna hears of it
    t.close("bob");
    ASSERT_TRUE(eventually([&] { return bbs.exists("JOIN/LOGOFF2.1"); })) << serve.log();
    s = t.wait_for("anna", {"Was The Last One"});
    EXPECT_TRUE(shows(s, "    Bob Smith            : Was The Last One To Leave From :  02")) << s;
    t.enter("anna");
    t.wait_for("anna", {menu_mark});
    t.type("anna", "w");
    s = t.wait_for("anna", {"Who is on-line", "Press a key"});
    EXPECT_TRUE(shows(s, "   02    Waiting for a call")) << s;
    EXPECT_FALSE(shows(s, "Bob Smith")) << s;

    std::string log = serve.log();
    for (const char *line :
         {"connect node 1 from 127.0.0.1", "connect node 2 from 127.0.0.1",
          "log-on node 2 from 127.0.0.1: Bob Smith", "log-on node 1 from 127.0.0.1: Anna Berg",
          "log-off node 2 from 127.0.0.1: Bob Smith"})
        EXPECT_TRUE(shows(log, line)) << line << "\n" << log;
}

// ------------------------------------------------------------ SSH

bool have_ssh_client()
{
    return std::system("command -v ssh >/dev/null") == 0;
}

// The OpenSSH client as a caller: no password asked (the BBS takes any), a
// host key of a test server neither checked nor kept.
std::string ssh_call(int port, const std::string &user)
{
    return "ssh -tt -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
           "-o BatchMode=yes -p " +
           std::to_string(port) + " " + user + "@127.0.0.1";
}

TEST(Serve, SshAndTelnetCallersMeet_ThenSigtermLogsBothOff)
{
#ifdef JOIN_NO_SSH
    GTEST_SKIP() << "the static door build has no SSH";
#endif
    if (!(sh::tmux_windows::available() && have_ssh_client() &&
          std::system("command -v telnet >/dev/null") == 0))
        GTEST_SKIP() << "no tmux, no ssh (openssh-client) or no telnet (inetutils-telnet)";
    harness::temp_bbs bbs;
    make_bbs(bbs, 3);
    server serve(bbs, {"--ssh", "127.0.0.1:0"});
    ASSERT_GT(serve.ssh_port(), 0) << serve.log();

    // The host key was made for the first start, for its owner's eyes only.
    struct stat key {
    };
    ASSERT_EQ(::stat(bbs.native("ssh_host_key").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);

    // Anna's SSH user name is her name; Bob comes by telnet and gives his.
    sh::tmux_windows t("join-ssh");
    t.open("anna", ssh_call(serve.ssh_port(), "Anna"));
    std::string s = t.wait_for("anna", {menu_mark});
    ASSERT_TRUE(shows(s, menu_mark)) << s << serve.log();
    EXPECT_TRUE(shows(serve.log(), "log-on node 1 from 127.0.0.1: Anna")) << serve.log();
    EXPECT_TRUE(shows(s, "╔══╗ ")) << s; // the pty's terminal type: UTF-8
    t.open("bob", "telnet 127.0.0.1 " + std::to_string(serve.port()));
    t.wait_for("bob", {"What is your name?"});
    t.type("bob", "Bob Smith");
    t.enter("bob");
    ASSERT_TRUE(shows(t.wait_for("bob", {menu_mark}), menu_mark)) << t.screen("bob");

    // Bob's log-on notice reaches Anna at the menu; typing at her end
    // reaches the node through the bridge, and back.
    s = t.wait_for("anna", {"Joined You", "<ENTER>"});
    EXPECT_TRUE(shows(s, "    Bob Smith            : Joined You On This Bbs On Node :  02")) << s;
    t.enter("anna");
    t.wait_for("anna", {menu_mark});
    t.type("anna", "s");
    t.wait_for("anna", {"Would you like to send a message"});
    t.type("anna", "y");
    t.wait_for("anna", {"maximum 60 Chars"});
    t.type("anna", "Tea at four?");
    t.enter("anna");
    t.wait_for("anna", {"NodeNumber"});
    t.type("anna", "2");
    t.enter("anna");
    ASSERT_TRUE(shows(t.wait_for("anna", {menu_mark}), menu_mark)) << t.screen("anna");

    s = t.wait_for("bob", {"Left a message", "Press Enter To Continue !"});
    EXPECT_TRUE(shows(s, "    MSG: Tea at four?")) << s;
    t.enter("bob");
    t.wait_for("bob", {"<ENTER>"});
    t.enter("bob");
    t.wait_for("bob", {menu_mark});
    t.type("bob", "w");
    s = t.wait_for("bob", {"Who is on-line", "Press a key"});
    EXPECT_TRUE(shows(s, "   01    Anna                       SSH               At the main menu"))
        << s;
    EXPECT_TRUE(shows(s, "   02    Bob Smith                  Telnet            Looking who is on"))
        << s;

    EXPECT_EQ(serve.stop(), 0);
    for (const char *file : {"JOIN/LOGOFF1.3", "JOIN/LOGOFF2.3"})
        EXPECT_TRUE(bbs.exists(file)) << file;
    EXPECT_TRUE(shows(t.wait_for("anna", {"EXIT="}), "The BBS is closing now."))
        << t.screen("anna");
    EXPECT_TRUE(shows(t.wait_for("bob", {"closed"}), "The BBS is closing now.")) << t.screen("bob");
    std::string log = serve.log();
    EXPECT_TRUE(shows(log, "connect node 1 from 127.0.0.1 by SSH (terminal ")) << log;
    EXPECT_TRUE(shows(log, "log-off node 1 from 127.0.0.1: Anna")) << log;
}

// What a bad SSH client does costs no node and no crash: a banner of
// garbage, garbage after a good banner, a client that never logs on (cut
// off at ssh-login), one that drops in the key exchange. A real caller then
// gets node 1.
TEST(Serve, SshBadClients_HoldNoNode)
{
#ifdef JOIN_NO_SSH
    GTEST_SKIP() << "the static door build has no SSH";
#endif
    if (!have_ssh_client())
        GTEST_SKIP() << "no ssh (openssh-client)";
    harness::temp_bbs bbs;
    make_bbs(bbs, 1, "[serve]\nssh-login = 2\nlimit = 8\n");
    server serve(bbs, {"--ssh", "127.0.0.1:0"});
    ASSERT_GT(serve.ssh_port(), 0) << serve.log();
    struct bad_client {
        const char *what;
        std::string sends;
    };
    std::string noise;
    for (int i = 0; i < 4096; ++i)
        noise += static_cast<char>((i * 7919 + 13) & 0xFF);
    const bad_client bad[] = {
        {"a garbage banner", "GET / HTTP/1.0\r\n\r\n" + noise},
        {"garbage after the banner", "SSH-2.0-test\r\n" + noise},
        {"a banner, then silence", "SSH-2.0-test\r\n"},
        {"nothing at all", ""},
    };
    std::vector<std::unique_ptr<client>> clients;
    for (const bad_client &b : bad) {
        clients.push_back(std::make_unique<client>(serve.ssh_port()));
        clients.back()->send(b.sends);
    }
    // the only node is not theirs: a real caller gets it meanwhile
    sh::ran real = sh::run("printf 'Carl\\r' | " + ssh_call(serve.ssh_port(), "guest") +
                           " 2>&1 | head -c 20000");
    EXPECT_TRUE(shows(real.out, menu_mark)) << real.out << serve.log();
    for (size_t i = 0; i < clients.size(); ++i)
        EXPECT_TRUE(clients[i]->wait_for_close()) << bad[i].what;
    EXPECT_TRUE(shows(serve.log(), "connect node 1 from 127.0.0.1 by SSH")) << serve.log();
    EXPECT_TRUE(shows(serve.log(), "log-off node 1 from 127.0.0.1: Carl")) << serve.log();
    EXPECT_FALSE(shows(serve.log(), "by signal")) << serve.log();
    // and with them gone, node 1 is free again
    real = sh::run("printf 'Dora\\r' | " + ssh_call(serve.ssh_port(), "bbs") +
                   " 2>&1 | head -c 20000");
    EXPECT_TRUE(shows(real.out, menu_mark)) << real.out << serve.log();

    // the host key of the first start is kept; one others may read is refused
    std::string key = bbs.read("ssh_host_key").value_or("");
    EXPECT_EQ(serve.stop(), 0);
    std::remove(bbs.native("serve.log").c_str()); // the new server's port is read from it
    server again(bbs, {"--ssh", "127.0.0.1:0"});
    EXPECT_GT(again.ssh_port(), 0) << again.log();
    EXPECT_EQ(again.stop(), 0);
    EXPECT_EQ(bbs.read("ssh_host_key").value_or("?"), key);
    ::chmod(bbs.native("ssh_host_key").c_str(), 0644);
    sh::ran refused = sh::run("cd " + bbs.root() + " && " + JOIN_BIN_DIR +
                              "/bbshost serve --listen 127.0.0.1:0 --ssh 127.0.0.1:0");
    EXPECT_EQ(refused.code, 2);
    EXPECT_TRUE(shows(refused.out, "chmod 600")) << refused.out;
    EXPECT_FALSE(shows(refused.out, "PRIVATE KEY")) << refused.out;
}

// ------------------------------------------------------------ scripted clients

// What a client answers to the server's four requests, and what the server
// then makes of the terminal.
TEST(Serve, NegotiationAnswersRefusalsAndSilence)
{
    harness::temp_bbs bbs;
    make_bbs(bbs, 4, "", ""); // the charset from the terminal, or asked
    server serve(bbs);
    ASSERT_GT(serve.port(), 0) << serve.log();

    struct answer_case {
        const char *what;
        std::string first;    // sent once the requests are in
        std::string after_sb; // sent once TTYPE SEND came
        const char *choice;   // the answer to the charset question; null: not asked
        const char *logged;   // in the connect line
        const char *box;      // how the menu's box arrives
    };
    const answer_case cases[] = {
        {"accepts all, an xterm", bytes({IAC, DO, 1,   IAC, DO, 3,   IAC, WILL, 31,   IAC, SB,
                                         31,  0,  132, 0,   50, IAC, SE,  IAC,  WILL, 24}),
         bytes({IAC, SB, 24, 0}) + "XTERM-256COLOR" + bytes({IAC, SE}), nullptr,
         "(terminal XTERM-256COLOR 132x50, utf8)", "╔══╗"},
        {"a BBS client that wants CP437; window width 255 sent as IAC IAC",
         bytes({IAC, DO, 1,   IAC, DO, 3,  IAC, WILL, 31,  IAC,  SB,
                31,  0,  255, 255, 0,  25, IAC, SE,   IAC, WILL, 24}),
         bytes({IAC, SB, 24, 0}) + "SyncTERM" + bytes({IAC, SE}), nullptr,
         "(terminal SyncTERM 255x25, cp437)", "\xC9\xCD\xCD\xBB"},
        {"refuses everything, then picks the CP437 frame",
         bytes({IAC, DONT, 1, IAC, DONT, 3, IAC, WONT, 31, IAC, WONT, 24}), "", "1",
         "(no terminal type, echo refused, cp437)", "\xC9\xCD\xCD\xBB"},
        {"says nothing at all, then takes the default", "", "", "\r",
         "(no terminal type, echo refused, utf8)", "╔══╗"},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.what);
        client caller(serve.port());
        ASSERT_TRUE(caller.connected());
        ASSERT_TRUE(caller.wait_for(bytes({IAC, WILL, 1, IAC, WILL, 3, IAC, DO, 31, IAC, DO, 24})));
        caller.send(c.first);
        if (!c.after_sb.empty()) {
            ASSERT_TRUE(caller.wait_for(bytes({IAC, SB, 24, 1, IAC, SE})));
            caller.send(c.after_sb);
        }
        if (c.choice) {
            ASSERT_TRUE(caller.wait_for("Press 1 or 2: ")) << caller.got();
            EXPECT_TRUE(shows(caller.got(), "1  \x1b[0m\xC9\xCD\xCD\xCD\xCD\xBB"));
            EXPECT_TRUE(shows(caller.got(), "2  \x1b[0m╔════╗"));
            caller.send(c.choice);
        }
        ASSERT_TRUE(caller.wait_for("What is your name? ")) << caller.got();
        EXPECT_EQ(shows(caller.got(), "Press 1 or 2"), c.choice != nullptr);
        EXPECT_TRUE(eventually([&] { return shows(serve.log(), c.logged); })) << serve.log();
        caller.send("Carl\r\n");
        ASSERT_TRUE(caller.wait_for(menu_mark)) << caller.got();
        EXPECT_TRUE(shows(caller.got(), c.box));
        caller.send("g");
        EXPECT_TRUE(caller.wait_for_close());
        EXPECT_TRUE(shows(caller.got(), "Thanks for calling!")) << caller.got();
    }
}

// A 0xFF the caller types comes as IAC IAC: one byte of data, not a command
// that would swallow the next key; the Enter's CR NUL is one key.
TEST(Serve, TypedFFAndCrNul)
{
    harness::temp_bbs bbs;
    make_bbs(bbs, 2);
    server serve(bbs);
    client caller(serve.port());
    ASSERT_TRUE(caller.wait_for("What is your name? "));
    caller.send(bytes({IAC, DONT, 1}) + "Ann" + bytes({IAC, IAC}) + "a\r" + std::string(1, '\0'));
    ASSERT_TRUE(caller.wait_for(menu_mark)) << caller.got();
    EXPECT_TRUE(eventually([&] {
        return shows(serve.log(), "log-on node 1 from 127.0.0.1: Anna");
    })) << serve.log();
    caller.send("w");
    ASSERT_TRUE(caller.wait_for("Press a key for the menu"));
    // the NUL of the Enter did not bring the menu back a second time
    EXPECT_EQ(count(caller.got(), menu_mark), 1u) << caller.got();
}

// More callers than nodes: the one too many is told and let go; a node
// that comes free is given again, the lowest first.
TEST(Serve, MoreCallersThanNodes)
{
    harness::temp_bbs bbs;
    make_bbs(bbs, 2);
    server serve(bbs);
    client one(serve.port()), two(serve.port());
    ASSERT_TRUE(one.wait_for("Welcome to node "));
    ASSERT_TRUE(two.wait_for("Welcome to node "));
    client three(serve.port());
    EXPECT_TRUE(three.wait_for_close());
    EXPECT_EQ(three.got(), "\r\nAll nodes are busy, please call again later.\r\n");

    EXPECT_TRUE(shows(serve.log(), "busy: refused 127.0.0.1")) << serve.log();

    // node 1 comes free once its call's process has ended, and is given again
    bool one_has_1 = shows(one.got(), "Welcome to node \x1b[0;1;33m1");
    (one_has_1 ? one : two).close();
    EXPECT_TRUE(eventually([&] {
        client again(serve.port());
        return again.wait_for("Welcome to node ") &&
               shows(again.got(), "Welcome to node \x1b[0;1;33m1");
    })) << serve.log();
}

// A caller gone at the charset question, before the log-on, leaves the
// node free: no lock behind, whether the line dropped or the server was
// stopping, and the call's process ends of itself.
TEST(Serve, GoneAtTheCharsetQuestion_LeavesNoLock)
{
    for (bool server_stops : {false, true}) {
        SCOPED_TRACE(server_stops ? "serve stopped" : "the caller hung up");
        harness::temp_bbs bbs;
        make_bbs(bbs, 2, "", ""); // no charset: the terminal is asked
        server serve(bbs);
        client caller(serve.port());
        ASSERT_TRUE(caller.wait_for("Press 1 or 2: ")) << caller.got();
        ASSERT_TRUE(fs_exists(bbs.native("PB/NODE1.LCK")));
        if (server_stops) {
            EXPECT_EQ(serve.stop(), 0);
        } else {
            caller.close();
            EXPECT_TRUE(eventually([&] { return shows(serve.log(), "ended before the log-on"); }))
                << serve.log();
        }
        EXPECT_FALSE(fs_exists(bbs.native("PB/NODE1.LCK")));
        EXPECT_FALSE(shows(serve.log(), "ended by signal")) << serve.log();
        EXPECT_FALSE(shows(serve.log(), "recovered")) << serve.log();
    }
}

// A caller who says nothing for the idle time is logged off.
TEST(Serve, IdleCallerIsLoggedOff)
{
    harness::temp_bbs bbs;
    make_bbs(bbs, 2, "[serve]\nidle = 0.02\n"); // 1.2 seconds
    server serve(bbs);
    client caller(serve.port());
    ASSERT_TRUE(caller.wait_for("What is your name? "));
    caller.send("Dora\r");
    ASSERT_TRUE(caller.wait_for(menu_mark));
    EXPECT_TRUE(caller.wait_for_close());
    EXPECT_TRUE(shows(caller.got(), "You have been idle too long. Good-bye!"));
    EXPECT_TRUE(eventually([&] {
        return shows(serve.log(), "log-off node 1 from 127.0.0.1: Dora");
    })) << serve.log();
    EXPECT_EQ(bbs.read("PB/ONLINE.PRO"), std::string(128, '\0'));
}

// A caller waiting at the menu sees what comes for their node without
// pressing a key: another caller's log-on, a message left by a package
// that writes in place. What comes for another node changes nothing.
TEST(Serve, NoticeWhileAtTheMenu_IsShownAtOnce)
{
    harness::temp_bbs bbs;
    make_bbs(bbs, 3);
    server serve(bbs);
    client ada(serve.port());
    ASSERT_TRUE(ada.wait_for("What is your name? "));
    ada.send("Ada\r");
    ASSERT_TRUE(ada.wait_for(menu_mark));

    client ben(serve.port());
    ASSERT_TRUE(ben.wait_for("What is your name? "));
    ben.send("Ben\r");
    ASSERT_TRUE(ben.wait_for(menu_mark));
    // joinon's file for node 1 arrives by a rename; Ada has typed nothing
    size_t before = ada.got().size();
    ASSERT_TRUE(ada.wait_for("Joined You On This Bbs On Node", before)) << ada.got() << serve.log();
    before = ada.got().size();
    ada.send("\r"); // joinview's Enter wait
    ASSERT_TRUE(ada.wait_for(menu_mark, before)) << ada.got();
    EXPECT_FALSE(bbs.exists("JOIN/JOINED2.1"));

    // another node's file, then one written in place for Ada
    bbs.write("JOIN/JOINED2.3", harness::name_field("Ben"));
    bbs.write("JOIN/IN_MSG3.1",
              std::string(102, '\0').replace(0, 4, "Cy  ").replace(39, 5, "Hello"));
    ASSERT_TRUE(ada.wait_for("Hello", ada.got().size())) << ada.got();
    EXPECT_TRUE(bbs.exists("JOIN/JOINED2.3"));
    EXPECT_FALSE(shows(ben.got(), "Joined You")) << ben.got();
}

// Under serve each node keeps its local screen in a folder of its own
// files: the caller's screen above the status line. The sysop following
// node 1 sees its caller type; node 2's file shows node 2.
TEST(Serve, LocalScreenPerNode_FollowedLive)
{
    if (!sh::tmux_windows::available())
        GTEST_SKIP() << "no tmux";
    harness::temp_bbs bbs;
    make_bbs(bbs, 2);
    std::filesystem::create_directory(bbs.native("screens"));
    server serve(bbs, {"--local-screen", "screens"});
    sh::tmux_windows t("join-spy");
    std::string show = std::string(JOIN_BIN_DIR) + "/bbshost local-screen ";
    t.open("spy", "cd " + bbs.root() + " && " + show + "screens/NODE1 --follow");
    EXPECT_TRUE(shows(t.wait_for("spy", {"no screens/NODE1 yet"}), "waiting for its node"))
        << t.screen("spy");

    client ada(serve.port());
    ASSERT_TRUE(ada.wait_for("What is your name? "));
    ada.send("Ad");
    std::string s = t.wait_for("spy", {"What is your name? Ad", "Node 1 of 2"});
    EXPECT_TRUE(shows(s, "Welcome to node 1")) << s;
    ada.send("a\r");
    s = t.wait_for("spy", {menu_mark, "At the main menu"});
    EXPECT_TRUE(shows(s, "Node 1 of 2 │ Ada")) << s;

    client ben(serve.port());
    ASSERT_TRUE(ben.wait_for("What is your name? "));
    ben.send("Ben\r");
    ASSERT_TRUE(ben.wait_for(menu_mark));
    // Ada is shown Ben's log-on on her screen, and so is the sysop
    s = t.wait_for("spy", {"Joined You On This Bbs On Node"});
    EXPECT_TRUE(shows(s, "Ben")) << s;
    sh::ran two = sh::run("cd " + bbs.root() + " && " + show + "screens/NODE2");
    EXPECT_TRUE(shows(two.out, "Node 2 of 2")) << two.out;
    EXPECT_TRUE(shows(two.out, "Ben")) << two.out;
    EXPECT_FALSE(shows(two.out, "Ada")) << two.out;

    // after good-bye the status line says so, not what ran last
    ben.send("g");
    ASSERT_TRUE(ben.wait_for_close());
    ASSERT_TRUE(eventually([&] {
        return shows(sh::run("cd " + bbs.root() + " && " + show + "screens/NODE2").out,
                     "Waiting for a call");
    }));
    two = sh::run("cd " + bbs.root() + " && " + show + "screens/NODE2");
    EXPECT_TRUE(shows(two.out, "Thanks for calling!")) << two.out;
    EXPECT_FALSE(shows(two.out, "joinoff")) << two.out;

    sh::ran folder = sh::run("cd " + bbs.root() + " && " + show + "screens");
    EXPECT_EQ(folder.code, 2);
    EXPECT_TRUE(shows(folder.out, "screens/NODE1")) << folder.out;
}

// SIGTERM with three callers on: each is logged off by joinoff (a fourth
// node, on in ONLINE.PRO, is told of all three), and serve exits 0.
TEST(Serve, SigtermLogsEveryCallerOff)
{
    harness::temp_bbs bbs;
    make_bbs(bbs, 4);
    bbs.write("PB/ONLINE.PRO", std::string(192, '\0') + record("Dave Watcher", "Local"));
    server serve(bbs);
    std::vector<std::unique_ptr<client>> callers;
    for (const char *name : {"Ada", "Ben", "Cy"}) {
        callers.push_back(std::make_unique<client>(serve.port()));
        ASSERT_TRUE(callers.back()->wait_for("What is your name? "));
        callers.back()->send(std::string(name) + "\r");
        ASSERT_TRUE(callers.back()->wait_for(menu_mark)) << callers.back()->got();
    }
    EXPECT_EQ(serve.stop(), 0);
    for (auto [file, name] :
         {std::pair{"JOIN/LOGOFF1.4", "Ada"}, {"JOIN/LOGOFF2.4", "Ben"}, {"JOIN/LOGOFF3.4", "Cy"}})
        EXPECT_EQ(bbs.read(file), harness::name_field(name)) << file;
    EXPECT_EQ(bbs.read("PB/ONLINE.PRO"), std::string(192, '\0') + record("Dave Watcher", "Local"));
    for (auto &c : callers) {
        EXPECT_TRUE(c->wait_for_close());
        EXPECT_TRUE(shows(c->got(), "The BBS is closing now."));
    }
}

// A caller who drops the line inside a plug-in (joinsend's question, the
// Enter wait of a notice) is logged off all the same: joinoff withdraws
// the log-on announcements and writes every LOGOFF file.
TEST(Serve, CallerDropsInsideAPlugin_IsLoggedOffWhole)
{
    struct Case {
        const char *what;
        const char *keys;  // typed at the menu
        const char *where; // what the caller sees before dropping
        const char *config = "";
    };
    const Case cases[] = {
        {"at joinsend's question", "s", "[Y/n]"},
        {"at joinview's Enter wait", "", "To Continue"},
        // its process sees the end of its input
        {"at joinsend's question, given by path", "s", "[Y/n]",
         "send = " JOIN_BIN_DIR "/joinsend C:\\JOIN\\\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        harness::temp_bbs bbs;
        make_bbs(bbs, 3, c.config);
        server serve(bbs);
        client caller(serve.port());
        ASSERT_TRUE(caller.wait_for("What is your name? "));
        caller.send("Ada\r");
        ASSERT_TRUE(caller.wait_for(menu_mark)) << caller.got();
        if (*c.keys == '\0') // a notice for joinview to show before the next menu
            bbs.write("JOIN/JOINED2.1", harness::name_field("Ben"));
        caller.send(*c.keys ? c.keys : "\r");
        ASSERT_TRUE(caller.wait_for(c.where)) << caller.got();
        caller.close();
        EXPECT_TRUE(eventually([&] {
            return bbs.read("JOIN/LOGOFF1.2") == harness::name_field("Ada") &&
                   bbs.read("JOIN/LOGOFF1.3") == harness::name_field("Ada");
        })) << bbs.list("JOIN").size()
            << " files; " << serve.log();
        EXPECT_FALSE(bbs.exists("JOIN/JOINED1.2"));
        EXPECT_FALSE(bbs.exists("JOIN/JOINED1.3"));
        EXPECT_TRUE(
            eventually([&] { return bbs.read("PB/ONLINE.PRO") == std::string(192, '\0'); }));
    }
}

// Ctrl-C and Ctrl-D at the menu are no good-bye for a caller over the
// network: the caller stays on until G.
TEST(Serve, CtrlCAndCtrlDAtTheMenu_KeepARemoteCallerOn)
{
    harness::temp_bbs bbs;
    make_bbs(bbs, 2);
    server serve(bbs);
    client caller(serve.port());
    ASSERT_TRUE(caller.log_on("Ada")) << caller.got();
    caller.send("\x03\x04w");
    EXPECT_TRUE(caller.wait_for("Who is on-line")) << caller.got();
    EXPECT_FALSE(shows(caller.got(), "Good-bye")) << caller.got();
    caller.send("\rg");
    EXPECT_TRUE(caller.wait_for("Good-bye, ")) << caller.got();
}

// With a log set, the server's notes go there too, hang-ups among them.
TEST(Serve, NotesGoToTheLog_HangUpsAmongThem)
{
    harness::temp_bbs bbs;
    make_bbs(bbs, 2);
    bbs.write("bbshost.conf", "[bbs]\nnodes = 2\ndrive = C=.\ncharset = utf8\nlog = notes.log\n"
                              "[session]\npause = 0\n");
    server serve(bbs);
    client caller(serve.port());
    ASSERT_TRUE(caller.log_on("Ada")) << caller.got();
    caller.close();
    EXPECT_TRUE(eventually([&] {
        return shows(bbs.read("notes.log").value_or(""), "node 1: the caller hung up");
    })) << bbs.read("notes.log").value_or("");
    std::string notes = bbs.read("notes.log").value_or("");
    EXPECT_TRUE(shows(notes, "listening on 127.0.0.1:")) << notes;
    EXPECT_TRUE(shows(notes, "log-on node 1 from 127.0.0.1: Ada")) << notes;
    EXPECT_TRUE(shows(serve.log(), "log-on node 1 from 127.0.0.1: Ada")) << serve.log();
}

// A call's process killed outright (kill -9, the OOM killer) cannot log its
// caller off; the server sees it end and logs that node off for it.
TEST(Serve, KilledCall_IsLoggedOffByTheServer)
{
    harness::temp_bbs bbs;
    make_bbs(bbs, 2);
    server serve(bbs);
    client caller(serve.port());
    ASSERT_TRUE(caller.wait_for("What is your name? "));
    caller.send("Ada\r");
    ASSERT_TRUE(caller.wait_for(menu_mark)) << caller.got();
    ASSERT_TRUE(bbs.exists("JOIN/JOINED1.2"));
    std::string children = sh::output_of("pgrep -P " + std::to_string(serve.pid()));
    ASSERT_FALSE(children.empty()) << serve.log();
    ::kill(std::stoi(children), SIGKILL);
    EXPECT_TRUE(eventually([&] {
        return bbs.read("JOIN/LOGOFF1.2") == harness::name_field("Ada");
    })) << serve.log();
    EXPECT_FALSE(bbs.exists("JOIN/JOINED1.2"));
    EXPECT_TRUE(eventually([&] { return bbs.read("PB/ONLINE.PRO") == std::string(128, '\0'); }));
    // said once the log-off is done, a moment after its last file
    EXPECT_TRUE(eventually([&] { return shows(serve.log(), "recovered node 1: Ada"); }))
        << serve.log();
}

// The log-off of a killed call runs in a process of its own: the dropped
// caller's line ends at once, and the port is free once the server is gone,
// both while that log-off is still running.
TEST(Serve, KilledCall_LogOffHoldsNoSocket)
{
    harness::temp_bbs bbs;
    bbs.write("slow-logoff", "#!/bin/sh\nsleep 3\n");
    ::chmod(bbs.native("slow-logoff").c_str(), 0755);
    make_bbs(bbs, 2, "logoff = " + bbs.native("slow-logoff") + "\n");
    server serve(bbs);
    int port = serve.port();
    client caller(port);
    ASSERT_TRUE(caller.wait_for("What is your name? "));
    caller.send("Ada\r");
    ASSERT_TRUE(caller.wait_for(menu_mark)) << caller.got();
    std::string children = sh::output_of("pgrep -P " + std::to_string(serve.pid()));
    ASSERT_FALSE(children.empty()) << serve.log();
    ::kill(std::stoi(children), SIGKILL);
    ASSERT_TRUE(eventually([&] { return shows(serve.log(), "ended by signal"); }));
    EXPECT_EQ(serve.stop(), 0);
    EXPECT_FALSE(client(port).connected()) << "the port is still open";
    EXPECT_TRUE(caller.wait_for_close());
    EXPECT_FALSE(shows(serve.log(), "recovered node 1")) << "the line ended after the log-off";
    EXPECT_TRUE(eventually([&] { return shows(serve.log(), "recovered node 1: Ada"); }))
        << serve.log();
}

TEST(Serve, SecondServerOnThePortAndBadOptions)
{
    harness::temp_bbs bbs;
    make_bbs(bbs, 2);
    server serve(bbs);
    std::string in = "cd " + bbs.root() + " && " + JOIN_BIN_DIR + "/bbshost serve ";
    sh::ran second = sh::run(in + "--listen 127.0.0.1:" + std::to_string(serve.port()));
    EXPECT_EQ(second.code, 2);
    EXPECT_TRUE(shows(second.out, "Address already in use")) << second.out;
#ifndef JOIN_NO_SSH
    // and on an SSH port in use
    second = sh::run(in + "--listen 127.0.0.1:0 --ssh 127.0.0.1:" + std::to_string(serve.port()));
    EXPECT_EQ(second.code, 2);
    EXPECT_TRUE(shows(second.out, "Address already in use")) << second.out;
#endif

    struct bad_case {
        const char *args, *says;
    };
    for (const bad_case &c : {bad_case{"--listen 2323", "ADDR:PORT"},
                              bad_case{"--listen 127.0.0.1:99999", "not a port number"},
                              bad_case{"--idle soon", "--idle takes minutes"},
                              bad_case{"--limit 0", "--limit takes a whole number"},
                              bad_case{"--node 2", "--node is not for serve"}}) {
        sh::ran r = sh::run(in + c.args);
        EXPECT_EQ(r.code, 2) << c.args;
        EXPECT_TRUE(shows(r.out, c.says)) << c.args << ": " << r.out;
    }
}

// A join or system folder this account cannot write is named before the
// server listens; otherwise every caller would be told the nodes are busy
// (the timeout ends a server that listens on regardless).
TEST(Serve, UnwritableFolder_IsNamedAtTheStart)
{
    // root writes everywhere: the server then runs as nobody
    bool as_nobody = ::geteuid() == 0;
    std::string run_as = as_nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    for (const char *folder : {"JOIN", "PB"}) {
        harness::temp_bbs bbs;
        make_bbs(bbs, 2);
        ::chmod(bbs.root().c_str(), 0755);
        for (const char *f : {"JOIN", "PB", "PB/TEXT"})
            ::chmod(bbs.native(f).c_str(), as_nobody ? 0777 : 0755);
        ::chmod(bbs.native(folder).c_str(), 0555);
        sh::ran r = sh::run("cd " + bbs.root() + " && timeout 5 " + run_as + JOIN_BIN_DIR +
                            "/bbshost serve --listen 127.0.0.1:0 </dev/null");
        ::chmod(bbs.native(folder).c_str(), 0755);
        EXPECT_EQ(r.code, 1) << folder << ": " << r.out;
        EXPECT_TRUE(shows(r.out, "cannot write the " + std::string(folder[0] == 'J'
                                                                       ? "join folder C:\\JOIN\\"
                                                                       : "system folder C:\\PB\\")))
            << r.out;
        EXPECT_FALSE(shows(r.out, "listening")) << r.out;
    }
}

// A node that a session holds (here the test itself, through the node
// lock) is not given to a caller: the call gets the next free node.
TEST(Serve, NodeHeldBySession_IsPassedOver)
{
    harness::temp_bbs bbs;
    make_bbs(bbs, 3);
    auto held = node::take_node(bbs.native("PB"), 1, 60);
    ASSERT_TRUE(held);
    server serve(bbs);
    client caller(serve.port());
    ASSERT_TRUE(caller.wait_for("Welcome to node ")) << serve.log();
    EXPECT_TRUE(caller.wait_for("What is your name? "));
    EXPECT_TRUE(shows(caller.got(), "Welcome to node \x1b[0;1;33m2")) << caller.got();
}

// Keys typed ahead in one burst at the menu belong to the node: joinsend,
// linked or given by path, gets the ones it asks for, and the menu gets the
// one it left, whether the caller is on a pipe, a terminal or a socket.
TEST(TypedAhead, ReachThePluginAndThenTheMenu)
{
    enum class line { pipe, pty, socket };
    struct Case {
        const char *what;
        line over;
        bool by_path;
    };
    const Case cases[] = {
        {"pipe, linked", line::pipe, false},     {"pipe, by path", line::pipe, true},
        {"pty, linked", line::pty, false},       {"pty, by path", line::pty, true},
        {"socket, linked", line::socket, false}, {"socket, by path", line::socket, true},
    };
    const std::string burst = "SyHello Bob\r5\rG";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.over == line::pty && !sh::tmux_pane::available()) {
            std::printf("no tmux: %s not tried\n", c.what);
            continue;
        }
        harness::temp_bbs bbs;
        std::string send = c.by_path ? std::string(JOIN_BIN_DIR) + "/joinsend" : "joinsend";
        make_bbs(bbs, 5, "send = " + send + " C:\\JOIN\\\n");
        bbs.write("PB/ONLINE.PRO", std::string(4 * 64, '\0') + record("Bob Smith", "Local"));
        std::string in_bbs = "cd " + bbs.root() + " && ";
        std::string session = std::string(JOIN_BIN_DIR) + "/bbshost session --node 2 --user Anna";
        std::string seen;
        int node = 2;
        if (c.over == line::pipe) {
            seen = sh::run(in_bbs + "printf 'SyHello Bob\\r5\\rG' | " + session).out;
        } else if (c.over == line::pty) {
            sh::tmux_pane pane("typed-ahead");
            pane.start(in_bbs + session);
            ASSERT_TRUE(shows(pane.wait_for(menu_mark), menu_mark)) << pane.screen();
            pane.type(burst);
            seen = pane.wait_for("Good-bye, ");
        } else {
            server serve(bbs);
            client caller(serve.port());
            ASSERT_TRUE(caller.wait_for("What is your name? ")) << serve.log();
            caller.send("Anna\r" + burst);
            caller.wait_for("Good-bye, ");
            seen = caller.got();
            node = 1;
        }
        EXPECT_TRUE(shows(seen, "Good-bye, ")) << seen;
        auto message = bbs.read("JOIN/IN_MSG" + std::to_string(node) + ".5");
        EXPECT_TRUE(message && shows(*message, "Hello Bob")) << message.value_or("no message");
    }
}

// A call's process stopped far past the lease keeps its node: the next
// caller gets another, status recovers nothing, and once continued the
// first caller goes on and logs off as his own.
TEST(Serve, StoppedCall_KeepsItsNode)
{
    harness::temp_bbs bbs;
    make_bbs(bbs, 3);
    bbs.write("bbshost.conf", bbs.read("bbshost.conf").value_or("") + "[bbs]\nlease = 2\n");
    server serve(bbs);
    client anna(serve.port());
    ASSERT_TRUE(anna.wait_for("What is your name? ")) << serve.log();
    anna.send("Anna\r");
    ASSERT_TRUE(anna.wait_for(menu_mark)) << anna.got();
    std::string lock = bbs.read("PB/NODE1.LCK").value_or("");
    pid_t call = std::atoi(lock.substr(lock.find(' ') + 1).c_str());
    ASSERT_GT(call, 0) << lock;
    ASSERT_EQ(::kill(call, SIGSTOP), 0);
    std::this_thread::sleep_for(5s);

    client bob(serve.port());
    ASSERT_TRUE(bob.wait_for("What is your name? ")) << serve.log();
    EXPECT_TRUE(shows(bob.got(), "Welcome to node \x1b[0;1;33m2")) << bob.got();
    std::string status = output_of("cd " + bbs.root() + " && " + JOIN_BIN_DIR + "/bbshost status");
    EXPECT_FALSE(shows(status, "recovered")) << status;
    EXPECT_TRUE(shows(status, "Anna")) << status;
    EXPECT_TRUE(shows(status, "lease 2 s")) << status;

    ASSERT_EQ(::kill(call, SIGCONT), 0);
    anna.send("G");
    EXPECT_TRUE(anna.wait_for_close());
    EXPECT_FALSE(shows(anna.got(), "lost its place")) << anna.got();
    EXPECT_TRUE(eventually([&] {
        return shows(serve.log(), "log-off node 1 from 127.0.0.1: Anna");
    })) << serve.log();
    EXPECT_EQ(bbs.read("JOIN/LOGOFF1.3"), harness::name_field("Anna"));
}

// A call on a machine cut off past its lease (another machine's status
// logs its caller off, the node goes to the next caller) finds out before
// it touches a file, and logs its caller on again at the lowest free node.
TEST(Serve, CallThatLostItsPlace_LogsOnAgainAtAFreeNode)
{
    harness::temp_bbs bbs;
    make_bbs(bbs, 3);
    bbs.write("bbshost.conf", bbs.read("bbshost.conf").value_or("") + "[bbs]\nlease = 2\n");
    ::setenv("JOIN_MACHINE_ID", "machine-a", 1);
    server serve(bbs);
    ::unsetenv("JOIN_MACHINE_ID");
    client anna(serve.port());
    ASSERT_TRUE(anna.wait_for("What is your name? ")) << serve.log();
    anna.send("Anna\r");
    ASSERT_TRUE(anna.wait_for(menu_mark)) << anna.got();
    std::string lock = bbs.read("PB/NODE1.LCK").value_or("");
    pid_t call = std::atoi(lock.substr(lock.find(' ') + 1).c_str());
    ASSERT_GT(call, 0) << lock;
    ASSERT_EQ(::kill(call, SIGSTOP), 0);
    std::this_thread::sleep_for(5s);
    std::string status = output_of("cd " + bbs.root() + " && JOIN_MACHINE_ID=machine-b " +
                                   JOIN_BIN_DIR + "/bbshost status");
    EXPECT_TRUE(shows(status, "recovered node 1: Anna")) << status;
    client bob(serve.port());
    ASSERT_TRUE(bob.wait_for("What is your name? ")) << serve.log();
    EXPECT_TRUE(shows(bob.got(), "Welcome to node \x1b[0;1;33m1")) << bob.got();
    bob.send("Bob\r");
    ASSERT_TRUE(bob.wait_for(menu_mark)) << bob.got();

    ASSERT_EQ(::kill(call, SIGCONT), 0);
    anna.send("x");
    EXPECT_TRUE(anna.wait_for("you are logged on again at node ")) << anna.got();
    EXPECT_TRUE(shows(anna.got(), "logged on again at node \x1b[0;1;33m2") ||
                shows(anna.got(), "logged on again at node 2"))
        << anna.got();
    EXPECT_TRUE(
        eventually([&] { return bbs.read("JOIN/JOINED2.1") == harness::name_field("Anna"); }));
    EXPECT_EQ(bbs.read("JOIN/JOINED1.3"), harness::name_field("Bob")) << "Bob's, untouched";
    EXPECT_EQ(bbs.read("PB/ONLINE.PRO").value_or("").substr(0, 3), "Bob");
    anna.send("G");
    EXPECT_TRUE(anna.wait_for_close());
    EXPECT_TRUE(eventually([&] {
        return bbs.read("JOIN/LOGOFF2.1") == harness::name_field("Anna");
    })) << serve.log();
    EXPECT_TRUE(shows(serve.log(), "node 1 lost its place")) << serve.log();
}
