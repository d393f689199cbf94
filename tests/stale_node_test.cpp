// Live nodes and dead ones, through the real bbshost: a node in use is
// refused, a node whose session died is logged off by whoever looks next
// (a node starting, bbshost status), once, and a live idle node never.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "node/node_lock.h"
#include "testkit/bbshost_process.h"

namespace fs = std::filesystem;

namespace
{

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string name_field(const std::string &name)
{
    std::string f = name;
    f.resize(36, '\0');
    return f;
}

// A BBS of four nodes in a fresh folder, its lease two seconds.
class StaleNode : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/join-stale-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        bbs = pattern;
        fs::create_directories(bbs + "/PB/TEXT");
        fs::create_directories(bbs + "/JOIN");
        std::ofstream(bbs + "/bbshost.conf") << "nodes = 4\nlease = 2\n";
    }
    void TearDown() override
    {
        for (auto &s : sessions)
            end(s);
        fs::remove_all(bbs);
    }

    struct session {
        pid_t pid = -1;
        int keys = -1; // the caller's keyboard
        std::string err;
    };

    // bbshost session at `node` for `caller`, left at its menu.
    session start(int node, const std::string &caller, std::vector<std::string> extra = {})
    {
        session s;
        int in[2];
        if (::pipe(in) != 0)
            return s;
        s.err = bbs + "/session" + std::to_string(node) + ".err";
        s.pid = ::fork();
        if (s.pid == 0) {
            ::setpgid(0, 0);
            ::dup2(in[0], 0);
            ::close(in[1]);
            int out = ::open("/dev/null", O_WRONLY);
            ::dup2(out, 1);
            ::dup2(::open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            if (::chdir(bbs.c_str()) != 0)
                ::_exit(126);
            std::string b = process::bbshost_path(), n = std::to_string(node);
            std::vector<std::string> args = {b,        "session", "--node",  n,
                                             "--user", caller,    "--pause", "0"};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(b.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        s.keys = in[1];
        // At the menu once joinview has run: the activity says so.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string activity = bbs + "/PB/USERDOES." + std::to_string(node);
        while (read_file(activity).rfind("At the main menu", 0) != 0 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // joinview is done
        return s;
    }
    // Good-bye, and its exit code.
    int end(session &s)
    {
        if (s.pid < 0)
            return -1;
        [[maybe_unused]] ssize_t n = ::write(s.keys, "G", 1);
        ::close(s.keys);
        int status = 0;
        ::waitpid(s.pid, &status, 0);
        s.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill9(session &s)
    {
        ::kill(-s.pid, SIGKILL);
        ::waitpid(s.pid, nullptr, 0);
        ::close(s.keys);
        s.pid = -1;
    }

    process::result bbshost(std::vector<std::string> args)
    {
        process::invocation i;
        i.args = std::move(args);
        i.dir = bbs;
        return process::run(i);
    }

    std::string record(int node)
    {
        std::string online = read_file(bbs + "/PB/ONLINE.PRO");
        return online.size() >= static_cast<size_t>(node) * 64
                   ? online.substr(static_cast<size_t>(node - 1) * 64, 64)
                   : std::string(64, '\0');
    }
    bool join_file(const std::string &name) { return fs::exists(bbs + "/JOIN/" + name); }

    // Node `node` as a session on another machine leaves it when it dies:
    // its record, its announcements and its lock, the lease `age` s old.
    void left_elsewhere(int node, const std::string &caller, double age)
    {
        std::string online = read_file(bbs + "/PB/ONLINE.PRO");
        online.resize(4 * 64, '\0');
        std::string r = caller;
        r.resize(36, '\0');
        r += "Tromso";
        r.resize(64, '\0');
        online.replace(static_cast<size_t>(node - 1) * 64, 64, r);
        std::ofstream(bbs + "/PB/ONLINE.PRO", std::ios::binary) << online;
        for (int n = 1; n <= 4; ++n)
            if (n != node)
                std::ofstream(bbs + "/JOIN/JOINED" + std::to_string(node) + "." + std::to_string(n))
                    << name_field(caller);
        std::string lock = node::lock_path(bbs + "/PB", node);
        std::ofstream(lock) << "elsewhere 4242 boot pidns 1234\n";
        timespec t[2];
        t[0].tv_sec = t[1].tv_sec = ::time(nullptr) - static_cast<time_t>(age);
        t[0].tv_nsec = t[1].tv_nsec = 0;
        ::utimensat(AT_FDCWD, lock.c_str(), t, 0);
    }

    std::string bbs;
    std::vector<session> sessions;
};

} // namespace

TEST_F(StaleNode, ASecondSessionOnANode_IsRefused_TheFirstUntouched)
{
    session first = start(1, "Anna Berg");
    ASSERT_EQ(record(1).substr(0, 9), "Anna Berg");
    // A message for Anna arrives; a second log-on at node 1 would clear it.
    std::ofstream(bbs + "/JOIN/IN_MSG2.1") << std::string(102, 'm');

    process::invocation second;
    second.args = {"session", "--node", "1", "--user", "Bob Smith"};
    second.dir = bbs;
    process::result r = process::run(second);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("node 1 is in use by process " + std::to_string(first.pid)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(record(1).substr(0, 9), "Anna Berg");
    EXPECT_TRUE(join_file("IN_MSG2.1"));
    EXPECT_TRUE(join_file("JOINED1.2")) << "Anna's announcements stay";
    EXPECT_FALSE(join_file("LOGOFF1.2"));

    EXPECT_EQ(end(first), 0);
    EXPECT_TRUE(join_file("LOGOFF1.2"));
    EXPECT_FALSE(fs::exists(node::lock_path(bbs + "/PB", 1))) << "freed at good-bye";
    session again = start(1, "Bob Smith");
    EXPECT_EQ(record(1).substr(0, 9), "Bob Smith") << "a free node is taken";
    EXPECT_EQ(end(again), 0);
}

TEST_F(StaleNode, ADeadNode_IsLoggedOffByWhoeverLooksNext)
{
    struct Case {
        const char *what;
        bool killed_here; // else: another machine's session, its lease `age` s old
        double age;
        bool by_status; // else: a session starting on node 4
        bool recovered;
    };
    const Case cases[] = {
        {"killed with SIGKILL, then bbshost status", true, 0, true, true},
        {"killed with SIGKILL, then a node starts", true, 0, false, true},
        {"another machine's lease ran out, then bbshost status", false, 10, true, true},
        {"another machine's lease ran out, then a node starts", false, 10, false, true},
        {"another machine's lease is fresh: alive, left alone", false, 0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(bbs + "/JOIN");
        fs::create_directories(bbs + "/JOIN");
        fs::remove(bbs + "/PB/ONLINE.PRO");
        if (c.killed_here) {
            session s = start(3, "Carl Jensen");
            ASSERT_TRUE(join_file("JOINED3.1"));
            kill9(s);
        } else {
            left_elsewhere(3, "Carl Jensen", c.age);
        }
        ASSERT_EQ(record(3).substr(0, 11), "Carl Jensen");

        session later;
        if (c.by_status) {
            process::result r = bbshost({"status"});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out.find("recovered node 3: Carl Jensen") != std::string::npos, c.recovered)
                << r.out;
            // Said as it happened: a process gone here, a lease run out elsewhere.
            if (c.recovered) {
                // (8 s after it ran out, a second more on a busy machine)
                auto says = [&](const char *text) { return r.out.find(text) != std::string::npos; };
                EXPECT_TRUE(c.killed_here ? says(" on this machine) is gone: logged off")
                                          : says("its lease from elsewhere ran out 8 s ago") ||
                                                says("its lease from elsewhere ran out 9 s ago"))
                    << r.out;
            }
        } else {
            later = start(4, "Dora Lund");
            EXPECT_NE(read_file(later.err).find("node 3: Carl Jensen"), std::string::npos);
        }
        for (int n : {1, 2, 4}) {
            std::string to = "3." + std::to_string(n);
            EXPECT_EQ(join_file("JOINED" + to), !c.recovered) << to;
            if (c.recovered && !c.by_status && n == 4)
                EXPECT_FALSE(join_file("LOGOFF" + to)) << "recovered before node 4's log-on, "
                                                          "whose joinon cleared its inbox";
            else if (c.recovered)
                EXPECT_EQ(read_file(bbs + "/JOIN/LOGOFF" + to), name_field("Carl Jensen")) << to;
            else
                EXPECT_FALSE(join_file("LOGOFF" + to)) << to;
        }
        EXPECT_EQ(record(3) == std::string(64, '\0'), c.recovered);
        EXPECT_EQ(fs::exists(node::lock_path(bbs + "/PB", 3)), !c.recovered);
        if (!c.by_status) {
            EXPECT_EQ(record(4).substr(0, 9), "Dora Lund");
            EXPECT_EQ(end(later), 0);
        }
        fs::remove(node::lock_path(bbs + "/PB", 3));
    }
}

TEST_F(StaleNode, ALiveIdleNode_IsNeverTakenForStale)
{
    // Three leases long at the menu, no key, no plug-in running.
    session idle = start(2, "Anna Berg");
    std::this_thread::sleep_for(std::chrono::seconds(6));
    process::result r = bbshost({"status", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\"recovered\": []"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"node\": 2, \"on\": true, \"caller\": \"Anna Berg\""), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"lease\": \"live\", \"lease_age\": 0."), std::string::npos) << r.out;
    EXPECT_TRUE(join_file("JOINED2.1"));
    EXPECT_FALSE(join_file("LOGOFF2.1"));
    // The other road: a node starting meanwhile.
    session other = start(1, "Bob Smith");
    EXPECT_EQ(read_file(other.err), "");
    EXPECT_EQ(record(2).substr(0, 9), "Anna Berg");
    EXPECT_EQ(end(other), 0);
    EXPECT_EQ(end(idle), 0);
}

// A session stopped (SIGSTOP, a debugger, a suspended laptop) far longer
// than its lease is still its caller's: nobody on this machine recovers it
// or takes its node, and the message sent to it meanwhile is its caller's.
TEST_F(StaleNode, AStoppedSession_KeepsItsNode_HoweverLongItIsStopped)
{
    session bob = start(2, "Bob Smith");
    ASSERT_EQ(::kill(-bob.pid, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::seconds(5)); // two and a half leases
    process::result r = bbshost({"status"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("recovered"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Bob Smith"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("live, refreshed"), std::string::npos) << r.out;
    process::invocation carl;
    carl.args = {"session", "--node", "2", "--user", "Carl Jensen"};
    carl.dir = bbs;
    process::result second = process::run(carl);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("node 2 is in use by process " + std::to_string(bob.pid) +
                              " on this machine"),
              std::string::npos)
        << second.err;
    std::ofstream(bbs + "/JOIN/IN_MSG3.2") << std::string(102, 'm');
    EXPECT_FALSE(join_file("LOGOFF2.1")) << "Bob was not logged off behind his back";
    EXPECT_EQ(record(2).substr(0, 9), "Bob Smith");

    ASSERT_EQ(::kill(-bob.pid, SIGCONT), 0);
    EXPECT_EQ(end(bob), 0) << read_file(bob.err);
    EXPECT_EQ(read_file(bbs + "/JOIN/LOGOFF2.1"), name_field("Bob Smith"));
    EXPECT_EQ(record(2), std::string(64, '\0'));
}

// Anyone who may read ONLINE.PRO may lock it: log-ons, log-offs and
// recoveries go on within seconds all the same, and the sysop is told who
// holds it.
TEST_F(StaleNode, AReadersLockOnTheOnlineFile_HoldsUpNoLogOnOrLogOff)
{
    std::ofstream(bbs + "/PB/ONLINE.PRO", std::ios::binary) << std::string(4 * 64, '\0');
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t reader = ::fork();
    if (reader == 0) {
        int fd = ::open((bbs + "/PB/ONLINE.PRO").c_str(), O_RDONLY);
        struct flock l {
        };
        l.l_type = F_RDLCK;
        l.l_whence = SEEK_SET;
        char ok = ::fcntl(fd, F_SETLK, &l) == 0 ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    auto began = std::chrono::steady_clock::now();
    // Anna's menu shows Carl's log-on as it comes, a second long: her good-bye
    // comes after it, so that the notice takes no key of hers.
    session anna = start(1, "Anna Berg", {"--pause", "1"});
    EXPECT_EQ(record(1).substr(0, 9), "Anna Berg");
    session carl = start(3, "Carl Jensen");
    kill9(carl);
    for (int i = 0; i < 400 && fs::exists(bbs + "/JOIN/JOINED3.1"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    [[maybe_unused]] ssize_t n = ::write(anna.keys, "G", 1);
    int status = -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (::waitpid(anna.pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool ended = WIFEXITED(status);
    if (!ended)
        kill9(anna);
    else
        anna.pid = -1, ::close(anna.keys);
    EXPECT_TRUE(ended) << "the log-off waited on the reader's lock";
    EXPECT_EQ(record(1), std::string(64, '\0'));
    EXPECT_EQ(read_file(bbs + "/JOIN/LOGOFF1.2"), name_field("Anna Berg"));
    EXPECT_NE(read_file(anna.err).find("ONLINE.PRO is locked by process " + std::to_string(reader)),
              std::string::npos)
        << read_file(anna.err);
    process::result r = bbshost({"status"});
    EXPECT_NE(r.out.find("recovered node 3: Carl Jensen"), std::string::npos) << r.out;
    EXPECT_EQ(record(3), std::string(64, '\0'));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    ::kill(reader, SIGKILL);
    ::waitpid(reader, nullptr, 0);
}

// A log-off is whole or redone: Ctrl-C, SIGTERM or SIGHUP in the middle of
// joinoff's 3000 nodes let it finish; SIGKILL leaves it to the one status
// that looks next. Either way no announcement is left and every log-off
// notice is written.
TEST_F(StaleNode, ASignalDuringALogOff_LeavesItWholeOrForTheNextToFinish)
{
    const int nodes = 3000;
    std::ofstream(bbs + "/bbshost.conf") << "nodes = " << nodes << "\nlease = 2\n";
    struct Case {
        const char *what;
        int sig;
        int statuses; // bbshost status runs needed after
    };
    const Case cases[] = {
        {"Ctrl-C", SIGINT, 0},
        {"SIGTERM", SIGTERM, 0},
        {"SIGHUP", SIGHUP, 0},
        {"SIGKILL", SIGKILL, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(bbs + "/JOIN");
        fs::create_directories(bbs + "/JOIN");
        session anna = start(2, "Anna Berg");
        ASSERT_TRUE(join_file("JOINED2.3000"));
        [[maybe_unused]] ssize_t n = ::write(anna.keys, "G", 1);
        // joinoff is at work: the first announcement withdrawn, or the first
        // notice written.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (join_file("JOINED2.1") && !join_file("LOGOFF2.1") &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::kill(-anna.pid, c.sig);
        int status = 0;
        ::waitpid(anna.pid, &status, 0);
        ::close(anna.keys);
        anna.pid = -1;
        EXPECT_EQ(WIFSIGNALED(status), c.sig == SIGKILL) << read_file(anna.err);
        for (int i = 0; i < c.statuses; ++i) {
            process::result r = bbshost({"status"});
            EXPECT_NE(r.out.find("recovered node 2: Anna Berg"), std::string::npos) << r.out;
        }
        int joined = 0, missing = 0;
        for (int to = 1; to <= nodes; ++to) {
            if (to == 2)
                continue;
            std::string t = "2." + std::to_string(to);
            joined += join_file("JOINED" + t);
            missing += read_file(bbs + "/JOIN/LOGOFF" + t) != name_field("Anna Berg");
        }
        EXPECT_EQ(joined, 0) << "announcements left";
        EXPECT_EQ(missing, 0) << "log-off notices not written";
        EXPECT_EQ(record(2), std::string(64, '\0'));
        EXPECT_FALSE(fs::exists(node::lock_path(bbs + "/PB", 2)));
        process::result after = bbshost({"status"});
        EXPECT_EQ(after.out.find("recovered"), std::string::npos) << "once: " << after.out;
    }
}

// A recovered log-off says what the caller's own joinoff would have said:
// the alias where the events announce it, a name of the whole 36 bytes.
TEST_F(StaleNode, ARecoveredLogOff_SignsAsTheCallersOwnWould)
{
    const std::string long_name = "Abcdefghij Klmnopqrst Uvwxyzabcd Efg"; // 36
    ASSERT_EQ(long_name.size(), 36u);
    struct Case {
        const char *what;
        bool alias_events;
        std::string name, alias, signed_as;
    };
    const Case cases[] = {
        {"alias in the events", true, "Carl Jensen", "Handle", "Handle"},
        {"a 36-character name", false, long_name, "", long_name},
        {"a 36-character alias", true, "Carl Jensen", long_name, long_name},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(bbs + "/JOIN");
        fs::create_directories(bbs + "/JOIN");
        std::ofstream conf(bbs + "/bbshost.conf");
        conf << "nodes = 4\nlease = 2\n";
        if (c.alias_events)
            conf << "[session]\nlogon = joinon C:\\JOIN\\ ALIAS\nlogoff = joinoff C:\\JOIN\\ "
                    "ALIAS\n";
        conf.close();
        std::vector<std::string> extra;
        if (!c.alias.empty())
            extra = {"--alias", c.alias};
        session s = start(3, c.name, extra);
        ASSERT_EQ(read_file(bbs + "/JOIN/JOINED3.1"), name_field(c.signed_as));
        kill9(s);
        // The sysop's config changed since: the lock's command is the one.
        std::ofstream(bbs + "/bbshost.conf") << "nodes = 4\nlease = 2\n";
        process::result r = bbshost({"status"});
        EXPECT_NE(r.out.find("recovered node 3: "), std::string::npos) << r.out;
        for (int n : {1, 2, 4}) {
            std::string to = "3." + std::to_string(n);
            EXPECT_FALSE(join_file("JOINED" + to));
            EXPECT_EQ(read_file(bbs + "/JOIN/LOGOFF" + to), name_field(c.signed_as)) << to;
        }
        EXPECT_EQ(record(3), std::string(64, '\0'));
    }
}

// A sysop tidying up, or a tmp cleaner, removes a live session's lock: the
// session makes it again and goes on; its caller is neither told he was
// logged off nor left logged on for ever.
TEST_F(StaleNode, ALockRemovedUnderALiveSession_IsMadeAgainByIt)
{
    session anna = start(1, "Anna Berg");
    std::string lock = node::lock_path(bbs + "/PB", 1);
    ASSERT_TRUE(fs::remove(lock));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // three refreshes
    EXPECT_TRUE(fs::exists(lock));
    process::result r = bbshost({"status", "--json"});
    EXPECT_NE(r.out.find("\"node\": 1, \"on\": true, \"caller\": \"Anna Berg\""), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"lease\": \"live\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"pid\": " + std::to_string(anna.pid)), std::string::npos) << r.out;
    EXPECT_EQ(end(anna), 0) << read_file(anna.err);
    EXPECT_EQ(read_file(bbs + "/JOIN/LOGOFF1.2"), name_field("Anna Berg"));
    EXPECT_FALSE(fs::exists(lock));
}

// Something that is no lock under a lock's name blocks its node: the
// session refusing it and status both name it, and say what to do.
TEST_F(StaleNode, AFolderFifoOrSymlinkNamedAsALock_IsNamedWithWhatToDo)
{
    std::string lock = node::lock_path(bbs + "/PB", 2);
    struct Case {
        const char *what;
        void (*plant)(const std::string &path);
    };
    const Case cases[] = {
        {"a folder", [](const std::string &p) { fs::create_directory(p); }},
        {"a FIFO", [](const std::string &p) { ::mkfifo(p.c_str(), 0644); }},
        {"a symbolic link", [](const std::string &p) { fs::create_symlink("/etc/hostname", p); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.plant(lock);
        process::invocation second;
        second.args = {"session", "--node", "2", "--user", "Bob Smith"};
        second.dir = bbs;
        process::result refused = process::run(second);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.err.find(lock + " is " + c.what + ", not a lock; remove it"),
                  std::string::npos)
            << refused.err;
        process::result r = bbshost({"status"});
        EXPECT_NE(r.out.find("blocked: " + lock + " is " + c.what +
                             ", not a lock; no caller gets node 2 until it is removed"),
                  std::string::npos)
            << r.out;
        fs::remove_all(lock);
    }
}

// A session on another machine cut off past its lease is logged off there
// by this one. When it comes back it learns so before it touches a file:
// where the node went to the next caller, his message is neither read nor
// removed, nor are his announcements and record, and the call ends; where
// the node is still free, the caller is logged on there again.
TEST_F(StaleNode, ASessionElsewhereThatLostItsPlace_TouchesNoFileOfTheNextCaller)
{
    for (bool taken : {true, false}) {
        SCOPED_TRACE(taken ? "the node given to Carl" : "the node free again");
        fs::remove_all(bbs + "/JOIN");
        fs::create_directories(bbs + "/JOIN");
        ::setenv("JOIN_MACHINE_ID", "machine-a", 1);
        session anna = start(1, "Anna Berg");
        ::setenv("JOIN_MACHINE_ID", "machine-b", 1);
        ASSERT_EQ(::kill(-anna.pid, SIGSTOP), 0);
        std::this_thread::sleep_for(std::chrono::seconds(4)); // two leases
        process::result r = bbshost({"status"});
        EXPECT_NE(r.out.find("recovered node 1: Anna Berg, its lease from "), std::string::npos)
            << r.out;
        EXPECT_EQ(read_file(bbs + "/JOIN/LOGOFF1.2"), name_field("Anna Berg"));
        session carl;
        const std::string for_carl =
            name_field("DORA") + "   for Carl only" + std::string(48, ' ') + std::string(3, '\0');
        std::string carls_activity;
        if (taken) {
            carl = start(1, "Carl Jensen");
            sessions.push_back(carl);
            std::ofstream(bbs + "/JOIN/IN_MSG4.1", std::ios::binary) << for_carl;
            carls_activity = read_file(bbs + "/PB/USERDOES.1");
        }

        ASSERT_EQ(::kill(-anna.pid, SIGCONT), 0);
        if (taken) {
            int status = 0;
            ::waitpid(anna.pid, &status, 0);
            ::close(anna.keys);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << read_file(anna.err);
            EXPECT_NE(read_file(anna.err).find("node 1 lost its place: process " +
                                               std::to_string(carl.pid) + " on "),
                      std::string::npos)
                << read_file(anna.err);
            EXPECT_EQ(read_file(bbs + "/JOIN/IN_MSG4.1"), for_carl) << "read by Anna's session";
            EXPECT_EQ(read_file(bbs + "/JOIN/JOINED1.2"), name_field("Carl Jensen"));
            EXPECT_EQ(record(1).substr(0, 11), "Carl Jensen");
            EXPECT_EQ(read_file(bbs + "/PB/USERDOES.1"), carls_activity);
            EXPECT_TRUE(fs::exists(node::lock_path(bbs + "/PB", 1)));
            end(sessions.back());
        } else {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!join_file("JOINED1.2") && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(read_file(bbs + "/JOIN/JOINED1.2"), name_field("Anna Berg"))
                << "logged on again";
            EXPECT_EQ(record(1).substr(0, 9), "Anna Berg");
            EXPECT_EQ(end(anna), 0) << read_file(anna.err);
            EXPECT_NE(read_file(anna.err).find("node 1 lost its place"), std::string::npos);
            EXPECT_EQ(read_file(bbs + "/JOIN/LOGOFF1.2"), name_field("Anna Berg"));
            EXPECT_FALSE(join_file("JOINED1.2"));
        }
        ::unsetenv("JOIN_MACHINE_ID");
    }
}

TEST_F(StaleNode, RecoveriesAtOnce_LeaveOneSetOfLogoffNotices)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(bbs + "/JOIN");
        fs::create_directories(bbs + "/JOIN");
        left_elsewhere(3, "Carl Jensen", 10);
        std::vector<process::result> results(6);
        std::vector<std::thread> lookers;
        for (auto &r : results)
            lookers.emplace_back([&] { r = bbshost({"status", "--json"}); });
        for (auto &t : lookers)
            t.join();
        int recovered = 0;
        for (auto &r : results) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            recovered +=
                r.out.find("{\"node\": 3, \"caller\": \"Carl Jensen\"") != std::string::npos;
        }
        EXPECT_EQ(recovered, 1);
        for (int n : {1, 2, 4})
            EXPECT_EQ(read_file(bbs + "/JOIN/LOGOFF3." + std::to_string(n)),
                      name_field("Carl Jensen"));
        EXPECT_EQ(record(3), std::string(64, '\0'));
        EXPECT_EQ(node::locked_nodes(bbs + "/PB"), std::vector<int>{});
    }
}

// A session cut off long enough for another machine to take its node as
// stale (and log its caller off) must not log off again: the LOGOFF
// notices and the record are the other machine's business now.
TEST_F(StaleNode, ASessionWhoseNodeWasTakenOver_EndsWithoutALogOffOfItsOwn)
{
    sessions.push_back(start(1, "Anna Berg"));
    session &s = sessions.back();
    // another machine claims the node: the lock file is no longer ours
    std::ofstream(node::lock_path(bbs + "/PB", 1)) << "elsewhere 4242 boot pidns 1234\n";
    // The session finds out at its next refresh, no key needed, and ends.
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    ::close(s.keys);
    s.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << read_file(s.err);
    EXPECT_NE(read_file(s.err).find(
                  "node 1 lost its place: process 4242 on elsewhere took the node as stale"),
              std::string::npos)
        << read_file(s.err);
    for (int other = 2; other <= 4; ++other)
        EXPECT_FALSE(join_file("LOGOFF1." + std::to_string(other))) << other;
    EXPECT_EQ(record(1).substr(0, 9), "Anna Berg"); // not cleared by this session
}

TEST_F(StaleNode, StatusColumnsStayInLine_WithLettersBeyondAscii)
{
    left_elsewhere(2, "Zo\x89 \x8Fngstr\x94m", 0); // Zoë Ångström in CP437
    process::result r = bbshost({"status"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The column on the terminal: UTF-8 continuation bytes take none.
    auto column_of = [](const std::string &line, const std::string &word) {
        size_t at = line.find(word), column = 0;
        for (size_t i = 0; i < at && at != std::string::npos; ++i)
            column += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
        return at == std::string::npos ? std::string::npos : column;
    };
    std::string header, row;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("node  caller", 0) == 0)
            header = line;
        if (line.find("Zoë Ångström") != std::string::npos)
            row = line;
    }
    ASSERT_NE(row, "") << r.out;
    EXPECT_EQ(column_of(row, "Tromso"), column_of(header, "from")) << r.out;
}

// The files waiting for each node, as joinview would take them: a file it
// would pick and never show is flagged with the sender's notices it holds
// back; names no plug-in makes, and senders beyond the node count, are not
// listed.
TEST_F(StaleNode, StatusListsWaitingFiles_FlaggingOnesThatHoldOthersBack)
{
    auto put = [&](const std::string &name, const std::string &bytes) {
        std::ofstream(bbs + "/JOIN/" + name, std::ios::binary) << bytes;
    };
    put("JOINED1.2", name_field("ANN"));
    put("JOINED3.4", "");
    put("IN_MSG3.4", std::string(102, 'm'));
    put("LOGOFF3.4", name_field("CARL"));
    put("LOGOFF2.1", std::string(36, '\0'));
    put("JOINED2.04", name_field("NOT A PLUG-IN'S NAME"));
    put("JOINED9.1", name_field("BEYOND THE NODE COUNT"));
    process::result r = bbshost({"status"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto line_with = [&](const std::string &word) {
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (line.find(word) != std::string::npos)
                return line;
        return std::string();
    };
    EXPECT_NE(r.out.find("waiting for node 1:\n  LOGOFF2.1 "), std::string::npos) << r.out;
    EXPECT_NE(line_with("LOGOFF2.1").find("STUCK (no name (a NUL first))"), std::string::npos);
    EXPECT_NE(r.out.find("waiting for node 2:\n  JOINED1.2 "), std::string::npos) << r.out;
    EXPECT_EQ(line_with("JOINED1.2").find("STUCK"), std::string::npos);
    EXPECT_NE(line_with("JOINED3.4")
                  .find("STUCK (empty): never shown, holds back IN_MSG3.4 "
                        "LOGOFF3.4 until node 4's next log-on"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("JOINED2.04"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("JOINED9.1"), std::string::npos) << r.out;
}
