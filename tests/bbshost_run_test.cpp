// The real programs through `bbshost run`, as a sysop starts them.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/pc/pc.h"
#include "testkit/harness.h"
#include "testkit/shell.h"

namespace
{

using sh::lines_of;

std::string bbshost()
{
    return std::string(JOIN_BIN_DIR) + "/bbshost";
}

// `bbshost local-screen FILE --follow` in the background, as a sysop runs
// it beside a node; stop() ends it with Ctrl-C and gives what it showed.
class local_screen_follower
{
  public:
    explicit local_screen_follower(const std::string &screen)
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execl(bbshost().c_str(), "bbshost", "local-screen", screen.c_str(), "--follow",
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    std::string stop()
    {
        ::kill(pid_, SIGINT);
        std::string shown;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;)
            shown.append(buffer, static_cast<size_t>(n));
        ::close(out_);
        ::waitpid(pid_, &status_, 0);
        return shown;
    }
    bool ended_well() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
};

} // namespace

TEST(BbshostRun, JoinonAtNode3Of4)
{
    harness::temp_bbs bbs;
    std::string trace = bbs.native("trace.txt");
    auto r = sh::run(bbshost() + " run --drive C=" + bbs.root() +
                     " --node 3 --nodes 4 --user 'Ann Example' --trace " + trace +
                     " -- joinon 'C:\\JOIN\\'");
    ASSERT_EQ(r.code, 0) << r.out;

    std::vector<std::string> expected;
    for (int n = 1; n <= 4; ++n)
        for (const char *stem : {"JOINED", "IN_MSG", "LOGOFF"})
            expected.push_back("unlink(\"C:\\\\JOIN\\\\" + std::string(stem) + std::to_string(n) +
                               ".3\") = -1");
    EXPECT_EQ(lines_of(trace, "unlink("), expected);
    EXPECT_EQ(bbs.list("JOIN"), (std::vector<std::string>{"JOINED3.1", "JOINED3.2", "JOINED3.4"}));
    for (const char *f : {"JOIN/JOINED3.1", "JOIN/JOINED3.2", "JOIN/JOINED3.4"})
        EXPECT_EQ(bbs.read(f), harness::name_field("Ann Example")) << f;
}

TEST(BbshostRun, JoinoffAtNode2Of3)
{
    harness::temp_bbs bbs;
    bbs.write("JOIN/JOINED2.1", std::string(36, 'x'));
    std::string trace = bbs.native("trace.txt");
    auto r = sh::run(bbshost() + " run --drive C=" + bbs.root() +
                     " --node 2 --nodes 3 --user Bob --trace " + trace + " -- joinoff 'C:\\JOIN'");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(lines_of(trace, "unlink("),
              (std::vector<std::string>{"unlink(\"C:\\\\JOIN\\\\JOINED2.1\") = 0",
                                        "unlink(\"C:\\\\JOIN\\\\JOINED2.2\") = -1",
                                        "unlink(\"C:\\\\JOIN\\\\JOINED2.3\") = -1"}));
    EXPECT_EQ(bbs.list("JOIN"), (std::vector<std::string>{"LOGOFF2.1", "LOGOFF2.3"}));
    EXPECT_EQ(lines_of(trace, "host_menu_function("),
              std::vector<std::string>{"host_menu_function(9, \"\")"});
}

TEST(BbshostRun, CallerLogKeepsRawBytesAndOutputReachesTheTerminal)
{
    harness::temp_bbs bbs;
    std::string log = bbs.native("caller.log");
    auto r = sh::run(bbshost() + " run --drive C=" + bbs.root() + " --input '\\r' --caller-log " +
                     log + " -- joinon");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(bbs.read("caller.log"),
              std::string("\x0c\n\x01 Need Path For Join Files As An Argument \t\x0c\n"));
    EXPECT_NE(r.out.find("Need Path For Join Files As An Argument"), std::string::npos);
}

// A caller on a pipe whose reader has gone: the run ends as on a lost
// carrier, with its trace whole, not killed by the broken pipe.
TEST(BbshostRun, CallerGoneFromAPipe_EndsTheRunAsAHangUp)
{
    harness::temp_bbs bbs;
    bbs.write("JOIN/JOINED2.1", harness::name_field("Ann"));
    std::string trace = bbs.native("trace.txt");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // stdout to the broken pipe, stderr to what the test reads
    auto r = sh::run("{ " + bbshost() + " run --drive C=" + bbs.root() +
                     " --nodes 2 --input '\\r' --trace " + trace +
                     " -- joinview 'C:\\JOIN' 0 MENU >&" + std::to_string(fds[1]) + "; }");
    ::close(fds[1]);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "bbshost run: the caller hung up\n");
    EXPECT_EQ(lines_of(trace, "# "),
              (std::vector<std::string>{
                  "# run \"joinview\" \"C:\\\\JOIN\" \"0\" \"MENU\" node 1 of 2",
                  "# caller hung up: the caller's terminal is gone", "# end, result 0"}));
}

TEST(BbshostRun, WrongOptionsExplainAndExit2)
{
    struct Case {
        const char *options;
        const char *says;
    } cases[] = {
        {"--bogus -- joinon", "unknown option '--bogus'"},
        {"--node", "--node needs a value"},
        {"--node 40000 -- joinon", "--node takes a whole number"},
        {"--nodes x -- joinon", "--nodes takes a whole number"},
        {"--drive Q -- joinon", "--drive takes LETTER=FOLDER"},
        {"--user 0123456789012345678901234567890123456 -- joinon", "at most 36"},
        {"", "no plug-in given"},
        {"-- no-such-plugin", "no plug-in program"},
    };
    for (auto &c : cases) {
        auto r = sh::run(bbshost() + " run " + c.options);
        EXPECT_EQ(r.code, 2) << c.options;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.options << ": " << r.out;
    }
}

// A BBS package ends a door with SIGHUP (or SIGTERM) when its caller hangs
// up. While the plug-in waits for a key, that ends the run as a hang-up,
// soon, with the trace and the caller log whole. A plug-in given by path
// runs as a process of its own: it ends with bbshost, and its run folder
// goes.
TEST(BbshostRun, HangUpSignalDuringAWait_EndsTheRunWithItsRecordsWhole)
{
    struct Case {
        int signal;
        bool by_path;
    };
    for (const Case c : {Case{SIGHUP, false}, Case{SIGTERM, false}, Case{SIGTERM, true}}) {
        int signal = c.signal;
        std::string plugin = c.by_path ? std::string(JOIN_BIN_DIR) + "/joinview" : "joinview";
        harness::temp_bbs bbs;
        std::string tmp = bbs.native("tmp");
        ::mkdir(tmp.c_str(), 0700);
        bbs.write("JOIN/JOINED2.1", harness::name_field("Ann"));
        std::string trace = bbs.native("trace.txt");
        std::string log = bbs.native("caller.log");
        int caller[2];
        ASSERT_EQ(::pipe(caller), 0); // the caller's keys: none ever come
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(caller[0], 0);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::string drive = "C=" + bbs.root();
            ::setenv("TMPDIR", tmp.c_str(), 1);
            ::execl(bbshost().c_str(), "bbshost", "run", "--config", "/dev/null", "--drive",
                    drive.c_str(), "--nodes", "2", "--trace", trace.c_str(), "--caller-log",
                    log.c_str(), "--", plugin.c_str(), "C:\\JOIN", "0", "MENU", nullptr);
            ::_exit(127);
        }
        ::close(caller[0]);
        // Wait until it waits for the key after the notice.
        for (int i = 0; i < 600 && sh::lines_of(trace, "host_poll_key(").empty(); ++i)
            ::usleep(50 * 1000);
        ::kill(pid, signal);
        int status = 0;
        for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
            ::usleep(50 * 1000); // a hang guard, not a timing goal
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "still running after the signal " << signal;
        }
        ::close(caller[1]);
        EXPECT_TRUE(WIFEXITED(status)) << signal;
        auto ends = sh::lines_of(trace, "# ");
        ASSERT_GE(ends.size(), 2u) << signal;
        EXPECT_EQ(ends[ends.size() - 2].rfind("# caller hung up", 0), 0u) << ends[ends.size() - 2];
        EXPECT_EQ(ends.back(), "# end, result 0");
        EXPECT_NE(bbs.read("caller.log").value_or("").find("Joined You On This Bbs On Node"),
                  std::string::npos)
            << signal;
        EXPECT_TRUE(bbs.list("tmp").empty()) << "a run folder left behind";
    }
}

// A hang-up that comes before the run has set its handlers (a package that
// hangs up at once) waits for them: the run ends as on any hang-up, its
// log-off files written, never killed unrecorded. The signal is made to
// come that early by sending it held, before bbshost starts.
TEST(BbshostRun, HangUpBeforeTheHandlersAreSet_EndsAsAnyHangUp)
{
    harness::temp_bbs bbs;
    bbs.write("JOIN/JOINED2.1", harness::name_field("Ann"));
    std::string trace = bbs.native("trace.txt");
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        for (int fd : {0, 1, 2})
            ::dup2(null, fd);
        sigset_t hup;
        sigemptyset(&hup);
        sigaddset(&hup, SIGHUP);
        ::sigprocmask(SIG_BLOCK, &hup, nullptr);
        ::raise(SIGHUP);
        std::string drive = "C=" + bbs.root();
        ::execl(bbshost().c_str(), "bbshost", "run", "--config", "/dev/null", "--drive",
                drive.c_str(), "--nodes", "3", "--node", "2", "--user", "Bo", "--trace",
                trace.c_str(), "--", "joinoff", "C:\\JOIN", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(bbs.read("JOIN/LOGOFF2.1"), harness::name_field("Bo"));
    EXPECT_EQ(bbs.read("JOIN/LOGOFF2.3"), harness::name_field("Bo"));
    EXPECT_FALSE(sh::lines_of(trace, "# caller hung up").empty())
        << bbs.read("trace.txt").value_or("");
}

// A sysop following a node's local screen sees the pop-up box while joinsend
// holds it, then the screen restored, and gets the terminal back on Ctrl-C.
TEST(BbshostRun, LocalScreenFollowShowsThePopUpWhileHeld)
{
    harness::temp_bbs bbs;
    std::string screen = bbs.native("node1.scr");
    std::string run = bbshost() + " run --drive C=" + bbs.root() + " --node 1 --nodes 2" +
                      " --local-screen " + screen;
    ASSERT_EQ(sh::run(run + " -- joinview 'C:\\JOIN\\' 0 MENU").code, 0);

    local_screen_follower follower(screen);
    ::usleep(300 * 1000); // the first frame
    std::string keys = bbs.native("keys");
    bbs.write("keys", "N");
    ASSERT_EQ(sh::run(run + " --input " + keys + " -- joinsend").code, 0);
    ::usleep(300 * 1000); // the restored screen's frame
    std::string shown = follower.stop();
    EXPECT_TRUE(follower.ended_well());

    std::vector<std::string> frames;
    const std::string clear = "\x1b[H\x1b[2J";
    for (size_t at = shown.find(clear); at != std::string::npos;) {
        size_t next = shown.find(clear, at + clear.size());
        frames.push_back(shown.substr(at + clear.size(), next - at - clear.size()));
        at = next;
    }
    ASSERT_EQ(frames.size(), 3u) << shown; // before, the box held, restored
    EXPECT_NE(frames[1], frames[2]);
    EXPECT_EQ(frames[0].substr(0, 200), frames[2].substr(0, 200));
    EXPECT_EQ(shown.substr(shown.size() - 5), "\x1b[0m\n");
}

// Following a node that has not run yet: the file is waited for, not
// refused, and shown once the node writes it.
TEST(BbshostRun, LocalScreenFollowWaitsForAFileNotThereYet)
{
    harness::temp_bbs bbs;
    std::string screen = bbs.native("node1.scr");
    local_screen_follower follower(screen);
    ::usleep(300 * 1000);
    ASSERT_EQ(sh::run(bbshost() + " run --drive C=" + bbs.root() + " --local-screen " + screen +
                      " -- joinview 'C:\\JOIN\\' 0 MENU")
                  .code,
              0);
    ::usleep(300 * 1000); // its frame
    std::string shown = follower.stop();
    EXPECT_TRUE(follower.ended_well()) << shown;
    EXPECT_NE(shown.find("\x1b[H\x1b[2J"), std::string::npos) << "no frame: " << shown;
}

// A caller may take minutes over joinsend's question: the file the sysop
// follows shows the box gone once its hold is over, not only when the
// plug-in ends.
TEST(BbshostRun, LocalScreenFileRestoredWhileThePluginWaitsForTheCaller)
{
    harness::temp_bbs bbs;
    std::string screen = bbs.native("node1.scr");
    int keys[2];
    ASSERT_EQ(::pipe(keys), 0);
    pid_t run = ::fork();
    if (run == 0) {
        ::dup2(keys[0], 0);
        ::close(keys[1]);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::string drive = "C=" + bbs.root();
        ::execl(bbshost().c_str(), "bbshost", "run", "--drive", drive.c_str(), "--nodes", "2",
                "--local-screen", screen.c_str(), "--", "joinsend", "C:\\JOIN\\",
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(keys[0]);
    auto holds_the_box = [&] {
        pc::text_screen s;
        if (!pc::load_screen(s, screen))
            return true; // not written yet
        for (auto &row : s.cells)
            for (auto &c : row)
                if (c.character == 0xC9) // the box's corner
                    return true;
        return false;
    };
    bool restored = false;
    for (int tenth = 0; tenth < 100 && !restored; ++tenth) {
        ::usleep(100 * 1000);
        restored = !holds_the_box();
    }
    EXPECT_TRUE(restored) << "the box still in the file while joinsend waits";
    ASSERT_EQ(::write(keys[1], "N", 1), 1);
    ::close(keys[1]);
    int status = 0;
    ::waitpid(run, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(holds_the_box());
}
