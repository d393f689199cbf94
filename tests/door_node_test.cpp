// Doors as whole nodes: a package's calls, each a run of bbshost per event,
// seen by each other and logged off when the caller hangs up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <stdlib.h>
#include <unistd.h>

#include "node/online.h"
#include "testkit/door_package.h"
#include "testkit/harness.h"

namespace
{

// A DOOR32.SYS for a telnet call at handle 10 + slot.
std::string door32(const std::string &package, const std::string &name, int node, int slot = 0,
                   int minutes = 60)
{
    return "2\n" + std::to_string(10 + slot) + "\n38400\n" + package + "\n1\n" + name + "\n" +
           name.substr(0, name.find(' ')) + "\n100\n" + std::to_string(minutes) + "\n1\n" +
           std::to_string(node) + "\n";
}

struct door_bbs {
    harness::temp_bbs bbs;
    door_bbs()
    {
        bbs.write("bbshost.conf", "[bbs]\nnodes = 9\ndrive = C=" + bbs.root() + "\n");
        bbs.write("PB/TEXT/MENU.ANS", "the menu");
    }
    std::string log() const { return bbs.read("door.log").value_or(""); }
    // Runs one door of the call whose drop file is `drop`.
    std::vector<std::string> door(const std::string &drop, std::vector<std::string> tail) const
    {
        std::vector<std::string> args = {"run", "--dropfile", bbs.native(drop), "--log",
                                         bbs.native("door.log")};
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    }
    node::online_node record(int n) const
    {
        return node::read_online(bbs.native("PB/ONLINE.PRO"), 9, [](int) { return ""; })[n - 1];
    }
    size_t count(const std::string &text) const
    {
        std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
            ++n;
        return n;
    }
};

const std::vector<std::string> joinon = {"--", "joinon", "C:\\JOIN"};
const std::vector<std::string> joinoff = {"--", "joinoff", "C:\\JOIN"};
const std::vector<std::string> joinview = {"--input",  "\\r\\r\\r", "--",   "joinview",
                                           "C:\\JOIN", "0",         "MENU", "MENU"};

std::vector<std::string> joinsend(const std::string &text, int to)
{
    return {"--input", "Y" + text + "\\r" + std::to_string(to) + "\\r", "--", "joinsend",
            "C:\\JOIN"};
}

} // namespace

TEST(DoorNode, TwoDoorNodes_SeeEachOtherAndDeliverAMessage)
{
    door_bbs b;
    b.bbs.write("anna.sys", door32("Envy", "Anna Alpha", 1));
    b.bbs.write("bob.sys", door32("Envy", "Bob Beta", 2));
    package::connection anna = package::connect_caller(), bob = package::connect_caller();
    package::process a({anna.package}, true), p({bob.package}, true);
    ASSERT_EQ(a.run(b.bbs.root(), b.door("anna.sys", joinon)), 0) << b.log();
    ASSERT_EQ(p.run(b.bbs.root(), b.door("bob.sys", joinon)), 0) << b.log();
    EXPECT_TRUE(b.record(1).on);
    EXPECT_EQ(b.record(1).name, "Anna Alpha");
    EXPECT_EQ(b.record(1).info, "Envy");
    EXPECT_EQ(b.record(2).name, "Bob Beta");

    ASSERT_EQ(a.run(b.bbs.root(), b.door("anna.sys", joinsend("See you at nine", 2))), 0);
    EXPECT_TRUE(b.bbs.exists("JOIN/IN_MSG1.2")) << b.log();
    package::received(bob.caller);
    ASSERT_EQ(p.run(b.bbs.root(), b.door("bob.sys", joinview)), 0);
    EXPECT_NE(package::received(bob.caller).find("See you at nine"), std::string::npos);

    ASSERT_EQ(p.run(b.bbs.root(), b.door("bob.sys", joinoff)), 0);
    EXPECT_FALSE(b.record(2).on);
    EXPECT_TRUE(b.record(1).on);
    EXPECT_FALSE(b.bbs.exists("PB/NODE2.LCK"));
    ::close(anna.caller);
    ::close(bob.caller);
}

// The caller hangs up at the package's menu and no log-off door runs: the
// package's process of the call ends (a process per call), or it keeps the
// connection it no longer has a caller on (one process for every call).
TEST(DoorNode, HangUpAtTheMenu_LoggedOffOnceByTheNextDoorRun)
{
    struct Case {
        const char *what;
        bool per_call, on_pty;
        const char *sign; // in the log
    };
    const Case cases[] = {
        {"a process per call, the door on its socket", true, false, "its call's process"},
        {"a process per call, the door on a pty it relays", true, true, "its call's process"},
        {"one process for every call", false, false, "its caller's connection closed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bool per_call = c.per_call;
        door_bbs b;
        // On a pty the drop file names no socket: the door talks on stdio.
        b.bbs.write("anna.sys", door32("Magicka", "Anna Alpha", 1, c.on_pty ? -11 : 0));
        b.bbs.write("bob.sys", door32("Magicka", "Bob Beta", 2, per_call ? 0 : 1));
        package::connection anna = package::connect_caller(), bob = package::connect_caller();
        std::unique_ptr<package::process> a, p;
        if (per_call) {
            a = std::make_unique<package::process>(std::vector<int>{anna.package}, true, c.on_pty);
            p = std::make_unique<package::process>(std::vector<int>{bob.package}, true);
        } else {
            a = std::make_unique<package::process>(std::vector<int>{anna.package, bob.package},
                                                   false);
        }
        package::process &bobs = per_call ? *p : *a;
        ASSERT_EQ(a->run(b.bbs.root(), b.door("anna.sys", joinon)), 0) << b.log();
        ASSERT_EQ(bobs.run(b.bbs.root(), b.door("bob.sys", joinon)), 0) << b.log();
        ASSERT_EQ(a->run(b.bbs.root(), b.door("anna.sys", joinview)), 0);
        auto announced = [&] {
            size_t n = 0;
            for (const std::string &name : b.bbs.list("JOIN"))
                n += name.rfind("JOINED1.", 0) == 0;
            return n;
        };
        ASSERT_GT(announced(), 0u);

        ::close(anna.caller);
        if (per_call) {
            ASSERT_TRUE(a->ended());
        }
        package::received(bob.caller);
        ASSERT_EQ(bobs.run(b.bbs.root(), b.door("bob.sys", joinview)), 0);
        std::string seen = package::received(bob.caller);
        EXPECT_NE(seen.find("Anna Alpha"), std::string::npos) << seen;
        EXPECT_NE(seen.find("Was The Last One To Leave"), std::string::npos) << seen;
        EXPECT_FALSE(b.record(1).on);
        EXPECT_EQ(announced(), 0u);
        EXPECT_FALSE(b.bbs.exists("PB/NODE1.LCK"));
        EXPECT_TRUE(b.record(2).on);

        ASSERT_EQ(bobs.run(b.bbs.root(), b.door("bob.sys", joinview)), 0);
        process::invocation status;
        status.args = {"status", "--log", b.bbs.native("door.log")};
        status.dir = b.bbs.root();
        EXPECT_EQ(process::run(status).exit_code, 0);
        EXPECT_EQ(b.count("Anna Alpha"), 1u) << b.log();
        EXPECT_EQ(b.count(c.sign), 1u) << b.log();
        ::close(bob.caller);
    }
}

TEST(DoorNode, NewLogOnAtANodeNobodyLoggedOff_TheOthersSeeTheLastCallerLeave)
{
    door_bbs b;
    b.bbs.write("anna.sys", door32("ENiGMA", "Anna Alpha", 1, 0));
    b.bbs.write("bob.sys", door32("ENiGMA", "Bob Beta", 2, 1));
    b.bbs.write("carl.sys", door32("ENiGMA", "Carl Crane", 1, 2));
    package::connection anna = package::connect_caller(), bob = package::connect_caller(),
                        carl = package::connect_caller();
    // One process keeps every call, and Anna's connection stays up: no
    // sign of her leaving but the next log-on at her package node.
    package::process enigma({anna.package, bob.package, carl.package}, false);
    ASSERT_EQ(enigma.run(b.bbs.root(), b.door("anna.sys", joinon)), 0);
    ASSERT_EQ(enigma.run(b.bbs.root(), b.door("bob.sys", joinon)), 0);
    ASSERT_EQ(enigma.run(b.bbs.root(), b.door("bob.sys", joinview)), 0);
    ASSERT_EQ(enigma.run(b.bbs.root(), b.door("carl.sys", joinon)), 0) << b.log();
    EXPECT_EQ(b.record(1).name, "Carl Crane");

    package::received(bob.caller);
    ASSERT_EQ(enigma.run(b.bbs.root(), b.door("bob.sys", joinview)), 0);
    ASSERT_EQ(enigma.run(b.bbs.root(), b.door("bob.sys", joinview)), 0);
    std::string seen = package::received(bob.caller);
    EXPECT_NE(seen.find("Anna Alpha"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Was The Last One To Leave"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Carl Crane"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Joined You"), std::string::npos) << seen;
    EXPECT_EQ(b.count("Anna Alpha"), 1u) << b.log();
    for (int fd : {anna.caller, bob.caller, carl.caller})
        ::close(fd);
}

TEST(DoorNode, TwoPackagesNodeOne_TwoJoinNodesAndAMessageBetween)
{
    door_bbs b;
    b.bbs.write("envy.sys", door32("Envy", "Anna Alpha", 1));
    b.bbs.write("wwiv.sys", door32("WWIV", "Bob Beta", 1));
    package::connection anna = package::connect_caller(), bob = package::connect_caller();
    package::process envy({anna.package}, true), wwiv({bob.package}, true);
    ASSERT_EQ(envy.run(b.bbs.root(), b.door("envy.sys", joinon)), 0);
    ASSERT_EQ(wwiv.run(b.bbs.root(), b.door("wwiv.sys", joinon)), 0);
    EXPECT_EQ(b.record(1).name, "Anna Alpha");
    EXPECT_EQ(b.record(2).name, "Bob Beta");
    EXPECT_EQ(b.record(2).info, "WWIV");
    EXPECT_NE(b.log().find("WWIV node 1 is join node 2 (node 1, its wish, is another call's)"),
              std::string::npos)
        << b.log();
    // Later runs of each call find its own join node.
    ASSERT_EQ(wwiv.run(b.bbs.root(), b.door("wwiv.sys", joinsend("Hi from WWIV", 1))), 0);
    EXPECT_TRUE(b.bbs.exists("JOIN/IN_MSG2.1"));
    package::received(anna.caller);
    // One notice of a sender a run: Bob's log-on first, then his message.
    ASSERT_EQ(envy.run(b.bbs.root(), b.door("envy.sys", joinview)), 0);
    ASSERT_EQ(envy.run(b.bbs.root(), b.door("envy.sys", joinview)), 0);
    EXPECT_NE(package::received(anna.caller).find("Hi from WWIV"), std::string::npos);
    ::close(anna.caller);
    ::close(bob.caller);
}

// One process keeps every call and Anna's connection stays up: only the
// time the drop file gave her tells that her call is over.
TEST(DoorNode, TimeLeftRunOut_TheCallIsLoggedOff)
{
    door_bbs b;
    b.bbs.write("bbshost.conf", "[bbs]\nnodes = 9\nlease = 2\ndrive = C=" + b.bbs.root() + "\n");
    b.bbs.write("anna.sys", door32("ENiGMA", "Anna Alpha", 1, 0, 0));
    b.bbs.write("bob.sys", door32("ENiGMA", "Bob Beta", 2, 1, 0));
    package::connection anna = package::connect_caller(), bob = package::connect_caller();
    package::process enigma({anna.package, bob.package}, false);
    ASSERT_EQ(enigma.run(b.bbs.root(), b.door("anna.sys", joinon)), 0);
    ASSERT_EQ(enigma.run(b.bbs.root(), b.door("bob.sys", joinon)), 0);
    // The package gives Bob more time: his next door's drop file says so.
    b.bbs.write("bob.sys", door32("ENiGMA", "Bob Beta", 2, 1, 60));
    ASSERT_EQ(enigma.run(b.bbs.root(), b.door("bob.sys", joinview)), 0);
    ::sleep(3);
    // Found by status this time; the next menu shows the log-off.
    process::invocation status;
    status.args = {"status", "--log", b.bbs.native("door.log")};
    status.dir = b.bbs.root();
    process::result r = process::run(status);
    EXPECT_NE(r.out.find("recovered node 1: Anna Alpha, its time ran out"), std::string::npos)
        << r.out;
    EXPECT_FALSE(b.record(1).on);
    EXPECT_TRUE(b.record(2).on);
    package::received(bob.caller);
    ASSERT_EQ(enigma.run(b.bbs.root(), b.door("bob.sys", joinview)), 0);
    ASSERT_EQ(enigma.run(b.bbs.root(), b.door("bob.sys", joinview)), 0);
    EXPECT_NE(package::received(bob.caller).find("Was The Last One To Leave"), std::string::npos);
    EXPECT_EQ(b.count("its time ran out"), 1u) << b.log();
    ::close(anna.caller);
    ::close(bob.caller);
}

// A door's stderr may be the caller's terminal: what bbshost has to say
// goes to --log (the system log without one), never there.
TEST(DoorNode, NotesAndAMissingConfig_InTheLogNeverOnTheCallersPty)
{
    struct Case {
        const char *what;
        bool config;
        std::vector<std::string> tail;
        const char *logged;
    };
    const std::vector<Case> cases = {
        {"run, no config", false, {"--", "joinon", "C:\\JOIN"}, "no bbshost.conf in"},
        {"session, no config", false, {}, "no bbshost.conf in"},
        {"run, a node above the count",
         true,
         {"--node", "12", "--", "joinon", "C:\\JOIN"},
         "above the node count"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        door_bbs b;
        if (!c.config)
            std::filesystem::remove(b.bbs.native("bbshost.conf"));
        b.bbs.write("anna.sys", door32("Envy", "Anna Alpha", 1, -10));
        int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            GTEST_SKIP() << "no pty on this machine";
        int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        process::invocation p;
        p.args = b.door("anna.sys", c.tail);
        p.args[0] = c.tail.empty() ? "session" : "run";
        p.dir = b.bbs.root();
        p.fds = {{slave, 0}, {slave, 1}, {slave, 2}};
        process::run(p);
        ::close(slave);
        std::string screen = package::received(master);
        ::close(master);
        EXPECT_NE(b.log().find(c.logged), std::string::npos) << b.log();
        EXPECT_EQ(screen.find(c.logged), std::string::npos) << screen;
        EXPECT_EQ(screen.find("bbshost"), std::string::npos) << screen;
    }
}

// A refusal never lands in a file that is no log: --log naming the config
// by mistake leaves it as it was.
TEST(DoorNode, ARefusalNeverWritesIntoAFileThatIsNoLog)
{
    door_bbs b;
    b.bbs.write("anna.sys", door32("Envy", "Anna Alpha", 1, -10));
    std::string config = b.bbs.read("bbshost.conf").value_or("");
    process::invocation p;
    p.args = {"run",
              "--dropfile",
              b.bbs.native("anna.sys"),
              "--log",
              b.bbs.native("bbshost.conf"),
              "--",
              "joinon",
              "C:\\JOIN"};
    p.dir = b.bbs.root();
    EXPECT_EQ(process::run(p).exit_code, 2);
    EXPECT_EQ(b.bbs.read("bbshost.conf").value_or(""), config);
}

// A session's node and a door's on one BBS: the door's call takes a node
// of its own, and each sends to the other.
TEST(DoorNode, ADoorAndASession_SendToEachOther)
{
    door_bbs b;
    int keys[2];
    ASSERT_EQ(::pipe(keys), 0);
    pid_t sam = ::fork();
    if (sam == 0) {
        ::setpgid(0, 0);
        ::dup2(keys[0], 0);
        ::close(keys[1]);
        ::dup2(::open("/dev/null", O_WRONLY), 1);
        if (::chdir(b.bbs.root().c_str()) != 0)
            ::_exit(126);
        std::string path = process::bbshost_path();
        ::execl(path.c_str(), path.c_str(), "session", "--node", "1", "--user", "Sam Session",
                "--pause", "0", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(keys[0]);
    auto eventually = [](const std::function<bool()> &done) {
        for (int i = 0; i < 1500 && !done(); ++i)
            ::usleep(20000);
        return done();
    };
    ASSERT_TRUE(eventually([&] {
        return b.bbs.read("PB/USERDOES.1").value_or("").rfind("At the main menu", 0) == 0;
    }));
    ::usleep(200000); // joinview is done

    b.bbs.write("anna.sys", door32("Envy", "Anna Alpha", 1));
    package::connection anna = package::connect_caller();
    package::process envy({anna.package}, true);
    ASSERT_EQ(envy.run(b.bbs.root(), b.door("anna.sys", joinon)), 0);
    EXPECT_EQ(b.record(2).name, "Anna Alpha");
    EXPECT_NE(b.log().find("Envy node 1 is join node 2"), std::string::npos) << b.log();
    ASSERT_EQ(envy.run(b.bbs.root(), b.door("anna.sys", joinsend("Hello Sam", 1))), 0);
    EXPECT_TRUE(b.bbs.exists("JOIN/IN_MSG2.1"));

    // Sam's menu shows Anna's log-on and her message as they come, each
    // until he presses Enter.
    for (int i = 0; i < 60 && (b.bbs.exists("JOIN/JOINED2.1") || b.bbs.exists("JOIN/IN_MSG2.1"));
         ++i) {
        ::usleep(500000);
        ASSERT_EQ(::write(keys[1], "\r", 1), 1);
    }
    EXPECT_FALSE(b.bbs.exists("JOIN/IN_MSG2.1")) << "shown to Sam";
    // One Enter more for the last notice's prompt (at the menu it only
    // shows the menu again).
    ::usleep(500000);
    ASSERT_EQ(::write(keys[1], "\r", 1), 1);
    ::usleep(800000);
    std::string typed = "SYHello Anna\r2\r";
    ASSERT_EQ(::write(keys[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ASSERT_TRUE(eventually([&] { return b.bbs.exists("JOIN/IN_MSG1.2"); })) << b.log();
    package::received(anna.caller);
    ASSERT_EQ(envy.run(b.bbs.root(), b.door("anna.sys", joinview)), 0);
    ASSERT_EQ(envy.run(b.bbs.root(), b.door("anna.sys", joinview)), 0);
    EXPECT_NE(package::received(anna.caller).find("Hello Anna"), std::string::npos);

    ASSERT_EQ(::write(keys[1], "G", 1), 1);
    ::close(keys[1]);
    int status = 0;
    ::waitpid(sam, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(anna.caller);
}
