// The runtime around a plug-in: its result, host_exit, a caller who hangs
// up, the DOS routines' failures and handles, and the process entry.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>

#include "host/host.h"
#include "joinsend/joinsend.h"
#include "joinview/joinview.h"
#include "testkit/harness.h"

using harness::run;
using harness::run_options;
using harness::temp_bbs;

namespace
{

int counter_main(int, char **)
{
    host_printf("ran");
    return 7; // what a plug-in returns is not the host's result
}

int exit_early_main(int, char **)
{
    host_printf("before");
    host_exit();
}

int input_main(int, char **)
{
    char line[11];
    host_input(line, 10, 0x80);
    host_printf("[%s]", line);
    host_input(line, 1, 0x83);
    host_printf("[%s]", line);
    host_printf("[%d]", host_ask_yes_no(1));
    return 0;
}

int enter_main(int, char **)
{
    host_printf("one\ttwo");
    return 0;
}

int files_main(int, char **)
{
    int h = dos::creat("C:\\JOIN\\A.TXT", 0x80);
    dos::write(h, "hello", 5);
    dos::close(h);
    h = dos::open("c:\\join\\a.txt", 0x40);
    char buffer[16] = {};
    long length = dos::filelength(h);
    int got = dos::read(h, buffer, sizeof buffer);
    dos::close(h);
    int there = dos::access("C:\\JOIN\\A.TXT", 0);
    int removed = dos::unlink("C:\\JOIN\\A.TXT");
    host_printf("%ld %d %s %d %d", length, got, buffer, there, removed);
    there = dos::access("C:\\JOIN\\A.TXT", 0);
    host_printf(" %d %d", there, dos::open("C:\\JOIN\\A.TXT", 0));
    dos::open("C:\\JOIN\\LEFT.OPEN", 0); // not closed: the runtime closes it
    void *block = dos::malloc(10);
    (void)block; // not freed: the runtime frees it
    return 0;
}

// Opens a file and tells the handle it got, and how many blocks it can
// take: a run that starts clean gets the first handle.
int handle_main(int, char **)
{
    int h = dos::open("C:\\JOIN\\LEFT.OPEN", 0);
    host_printf("handle %d", h);
    return 0;
}

} // namespace

TEST(Runtime, ResultIsZeroWhetherReturnedOrExited)
{
    temp_bbs bbs;
    auto returned = run(counter_main, bbs, {}, {"counter"});
    auto exited = run(exit_early_main, bbs, {}, {"early"});
    EXPECT_EQ(returned.outcome.result, 0);
    EXPECT_EQ(exited.outcome.result, 0);
    EXPECT_EQ(exited.printed, "before");
    EXPECT_EQ(exited.trace.back(), "# end, result 0");
}

TEST(Runtime, InputServicesEditAndLimit)
{
    struct Case {
        const char *keys;
        std::vector<std::string> answers; // the two fields and the yes/no, as traced
    } cases[] = {
        {"hello\r5\r\r", {"\"hello\"", "\"5\"", "1"}},
        {"abc\x08\x08xy\r\rN", {"\"axy\"", "\"\"", "0"}},           // backspace; empty; no
        {"0123456789ABC\rx7\ry", {"\"0123456789\"", "\"7\"", "1"}}, // the maximum; digits
        {"a\x1b[2J\x7f\x7f"
         "b\r12\rqn",
         {"\"b\"", "\"1\"", "0"}}, // no controls; a sequence is one key, no text
    };
    for (auto &c : cases) {
        temp_bbs bbs;
        run_options o;
        o.input = c.keys;
        auto r = run(input_main, bbs, o, {"input"});
        std::vector<std::string> answers;
        for (auto &line : r.trace)
            if (line.rfind("host_input(", 0) == 0 || line.rfind("host_ask_yes_no(", 0) == 0)
                answers.push_back(line.substr(line.find(" = ") + 3));
        EXPECT_EQ(answers, c.answers) << c.keys;
        EXPECT_FALSE(r.outcome.hung_up) << c.keys;
    }
}

TEST(Runtime, TabWaitsForEnterAndEndedScriptIsAHangUp)
{
    temp_bbs bbs;
    run_options o;
    o.input = "x\r";
    auto r = run(enter_main, bbs, o, {"enter"});
    EXPECT_EQ(r.printed, "onetwo");
    EXPECT_FALSE(r.outcome.hung_up);

    auto gone = run(enter_main, bbs, {}, {"enter"});
    EXPECT_EQ(gone.printed, "one");
    EXPECT_TRUE(gone.outcome.hung_up);
    EXPECT_EQ(gone.outcome.result, 0);
    EXPECT_EQ(gone.trace[gone.trace.size() - 2].rfind("# caller hung up", 0), 0u);
}

TEST(Runtime, DosFilesWorkAndLeftoversAreReclaimed)
{
    temp_bbs bbs;
    bbs.write("JOIN/LEFT.OPEN", "x");
    auto r = run(files_main, bbs, {}, {"files"});
    EXPECT_EQ(r.printed, "5 5 hello 0 0 -1 -1");
    EXPECT_EQ(r.calls("creat"),
              std::vector<std::string>{"creat(\"C:\\\\JOIN\\\\A.TXT\", 0x80) = 5"});
    EXPECT_EQ(r.calls("write"), std::vector<std::string>{"write(5, \"hello\", 5) = 5"});
    EXPECT_EQ(r.calls("malloc"), std::vector<std::string>{"malloc(10) = block"});
}

// bbshost runs plug-in after plug-in in one process: what one run left
// (open handles, blocks, its trace, its caller, its hooks) is gone when
// the next one, of another plug-in, starts.
TEST(Runtime, TwoRunsInOneProcess_SecondStartsClean)
{
    temp_bbs bbs;
    bbs.write("JOIN/LEFT.OPEN", "x");
    run_options failing;
    failing.fail.open = [](const std::string &) { return true; };
    auto first = run(files_main, bbs, failing, {"files"});
    auto second = run(handle_main, bbs, {}, {"handle"});
    EXPECT_EQ(second.printed, "handle 5");
    ASSERT_EQ(second.trace.size(), 4u);
    EXPECT_EQ(second.trace.front(), "# run \"handle\" node 1 of 4");

    // Real plug-ins, one after another in this process: a message sent by
    // joinsend at node 1 is shown by joinview at node 2, and a second
    // joinsend that declines writes nothing of the first one's message.
    std::string online(2 * 64, '\0');
    online.replace(0, 5, "ALICE");
    online.replace(64, 3, "BOB");
    bbs.write("PB/ONLINE.PRO", online);
    run_options sender;
    sender.input = "yHELLO THERE\r2\r";
    run(joinsend_main, bbs, sender, {"joinsend", "C:\\JOIN\\"});
    ASSERT_TRUE(bbs.exists("JOIN/IN_MSG1.2"));
    run_options viewer;
    viewer.node = 2;
    viewer.input = "\r\r";
    auto shown = run(joinview_main, bbs, viewer, {"joinview", "C:\\JOIN\\", "0", "MENU"});
    EXPECT_NE(shown.printed.find("HELLO THERE"), std::string::npos);
    EXPECT_FALSE(bbs.exists("JOIN/IN_MSG1.2"));
    run_options decliner;
    decliner.input = "n";
    auto declined = run(joinsend_main, bbs, decliner, {"joinsend", "C:\\JOIN\\"});
    EXPECT_TRUE(declined.calls("creat").empty());
    EXPECT_EQ(declined.printed.find("HELLO THERE"), std::string::npos);
}

TEST(Runtime, FailureHooksFailLikeDos)
{
    temp_bbs bbs;
    bbs.write("JOIN/A.TXT", "data");
    run_options o;
    o.fail.creat = [](const std::string &) { return true; };
    o.fail.open = [](const std::string &p) { return p.find("LEFT") == std::string::npos; };
    o.fail.read = [](int) { return true; };
    o.fail.unlink = [](const std::string &) { return true; };
    o.fail.malloc = [](std::uint16_t) { return true; };
    auto r = run(files_main, bbs, o, {"files"});
    EXPECT_EQ(r.calls("creat"),
              std::vector<std::string>{"creat(\"C:\\\\JOIN\\\\A.TXT\", 0x80) = -1"});
    EXPECT_EQ(r.calls("malloc"), std::vector<std::string>{"malloc(10) = NULL"});
    EXPECT_EQ(r.printed.substr(0, 9), "-1 -1  0 "); // no length, no read; still there
    EXPECT_EQ(bbs.read("JOIN/A.TXT"), "data");
}

TEST(Process, PluginStartedDirectlySaysWhatItNeeds)
{
    for (const char *plugin : {"joinon", "joinoff", "joinview", "joinsend"}) {
        std::string command = std::string("env -u JOIN_HOST_CONTEXT ") + JOIN_BIN_DIR + "/" +
                              plugin + " C:\\\\JOIN 2>&1";
        std::FILE *p = ::popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::array<char, 256> out{};
        size_t got = std::fread(out.data(), 1, out.size() - 1, p);
        int status = ::pclose(p);
        EXPECT_EQ(std::string(out.data(), got), "ProBoard SDK 2.15\n") << plugin;
        EXPECT_EQ(WEXITSTATUS(status), 1) << plugin;
    }
}
