// The demo: the picture of a caller's screen it prints, and `bbshost demo`
// run as a user runs it after the build.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bbshost/program/demo_screen.h"
#include "testkit/bbshost_process.h"
#include "testkit/harness.h"

namespace fs = std::filesystem;

TEST(CallerScreen, ShowsWhatTheTerminalWouldShow)
{
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> screens; // plain
    };
    const std::string clear = "\x1b[0m\x1b[2J\x1b[H";
    const Case cases[] = {
        {"text and CR LF", "one\r\ntwo", {"one\ntwo\n"}},
        {"a clear ends a screen", "first\r\n" + clear + "second", {"first\n", "second\n"}},
        {"a clear of a blank screen is no screen", clear + clear + "x", {"x\n"}},
        {"nothing drawn", clear, {}},
        {"cursor moves", "abc\x1b[5;3Hx\x1b[1;1Hz\x1b[2Cq", {"zbcq\n\n\n\n  x\n"}},
        {"erase to the end of the line", "abcdef\x1b[1;3H\x1b[K", {"ab\n"}},
        {"backspace over a typed letter", "Anna\b \bX", {"AnnX\n"}},
        {"a UTF-8 glyph takes one column",
         "\xe2\x95\x94\xe2\x95\x90x",
         {"\xe2\x95\x94\xe2\x95\x90x\n"}},
        {"the 81st column wraps", std::string(80, 'a') + "b", {std::string(80, 'a') + "\nb\n"}},
        {"the 26th line scrolls the first away",
         [] {
             std::string s;
             for (int i = 1; i <= 26; ++i)
                 s += (i > 1 ? "\r\n" : "") + ("line " + std::to_string(i));
             return s;
         }(),
         {[] {
             std::string s;
             for (int i = 2; i <= 26; ++i)
                 s += "line " + std::to_string(i) + "\n";
             return s;
         }()}},
    };
    for (const Case &c : cases) {
        bbshost::caller_screen screen;
        screen.feed(c.bytes);
        EXPECT_EQ(screen.take_screens(false), c.screens) << c.name;
        EXPECT_TRUE(screen.take_screens(false).empty()) << c.name << ": taken twice";
    }
}

TEST(CallerScreen, KeepsColours_SplitAcrossFeeds)
{
    bbshost::caller_screen screen;
    // the sequences arrive cut in two, as reads from a pipe may cut them
    for (std::string part : {"\x1b[0;1", ";36mAnna\x1b[", "0m \xe2\x95", "\x94"})
        screen.feed(part);
    EXPECT_EQ(screen.render(true), "\x1b[0;1;36mAnna\x1b[0m \xe2\x95\x94\n");
    EXPECT_EQ(screen.render(false), "Anna \xe2\x95\x94\n");
}

namespace
{

struct ran {
    int code = -1;
    std::string out;
    bool timed_out = false;
};

// bbshost with stdin a pipe that stays open with `keys` in it: a program
// that read the terminal when it should not would wait here until killed.
ran run_held(const std::vector<std::string> &args, const std::string &dir, const std::string &keys,
             const std::vector<std::string> &env = {}, int seconds = 30)
{
    process::invocation p;
    p.args = args;
    p.dir = dir;
    p.held_input = keys;
    p.env = env;
    p.stderr_into_out = true;
    p.timeout_seconds = seconds;
    process::result r = process::run(p);
    return {r.exit_code, r.out, r.timed_out};
}

// The text from `from` up to `to` (or the end).
std::string between(const std::string &text, const std::string &from, const std::string &to)
{
    size_t a = text.find(from);
    if (a == std::string::npos)
        return "";
    size_t b = to.empty() ? std::string::npos : text.find(to, a);
    return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

} // namespace

TEST(Demo, PlaysTheSixSteps_WithoutTouchingTheTerminal)
{
    harness::temp_bbs here; // the folder the user runs the demo in
    ran r = run_held({"demo"}, here.root(), "", {"NO_COLOR=1"});
    ASSERT_FALSE(r.timed_out) << r.out;
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "NO_COLOR leaves the screens plain";

    const char *headers[] = {
        "== 1/6  Anna Berg logs on at node 2 ",
        "== 2/6  Bob Smith at node 5 sees the log-on notice ",
        "== 3/6  Anna Berg sends Bob Smith a message ",
        "== 4/6  Bob Smith reads it ",
        "== 5/6  Anna Berg logs off ",
        "== 6/6  Bob Smith at node 5 sees that she has left ",
    };
    size_t at = 0;
    for (const char *h : headers) {
        size_t found = r.out.find(h, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << h << "\n" << r.out;
        at = found;
    }
    struct Case {
        int step;
        std::string shows;
    };
    const Case cases[] = {
        {1, "Send a message to another node"}, // the menu screen
        {2, "    Anna Berg            : Joined You On This Bbs On Node :  02"},
        {3, "   Node 05 : Bob Smith"},
        {3, "IN_MSG2.5"},
        {4, "    Anna Berg            : Left a message To You On Node  :  02"},
        {4, "    MSG: Hi Bob, coffee at the usual place at eight?"},
        {5, "LOGOFF2.5"},
        {6, "    Anna Berg            : Was The Last One To Leave From :  02"},
    };
    for (const Case &c : cases) {
        std::string step = between(r.out, headers[c.step - 1], c.step < 6 ? headers[c.step] : "");
        EXPECT_NE(step.find(c.shows), std::string::npos)
            << "step " << c.step << " lacks: " << c.shows << "\n"
            << step;
    }

    // the BBS it built: a fresh folder here, left for the user to explore
    std::vector<fs::path> made;
    for (const auto &e : fs::directory_iterator(here.root()))
        if (e.path().filename().string().rfind("join-demo-", 0) == 0)
            made.push_back(e.path());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(fs::exists(made[0] / "PB/TEXT/MENU.ANS"));
    EXPECT_TRUE(fs::exists(made[0] / "bbshost.conf"));
    // everybody has logged off at the end
    std::string online(320, 'x');
    if (std::FILE *f = std::fopen((made[0] / "PB/ONLINE.PRO").c_str(), "rb")) {
        online.resize(std::fread(online.data(), 1, online.size(), f));
        std::fclose(f);
    }
    EXPECT_EQ(online, std::string(320, '\0'));
}

TEST(Demo, StepWaitsForEnterBetweenSteps_AndDirIsUsed)
{
    harness::temp_bbs here;
    std::string dir = here.native("bbs");
    // five Enters for the five waits; the pipe stays open after them
    ran r = run_held({"demo", "--step", "--dir", dir}, here.root(), "\n\n\n\n\n");
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.code, 0) << r.out;
    for (int n = 2; n <= 6; ++n)
        EXPECT_NE(r.out.find("[Enter for step " + std::to_string(n) + "]"), std::string::npos) << n;
    EXPECT_TRUE(fs::exists(dir + "/PB/ONLINE.PRO"));
    // into a pipe: no colours, whatever NO_COLOR says
    EXPECT_EQ(r.out.find("\x1b["), std::string::npos);

    // with too few Enters it waits, and nothing but the person watching ends it
    harness::temp_bbs again;
    ran waiting =
        run_held({"demo", "--step", "--dir", again.native("bbs")}, again.root(), "\n", {}, 3);
    EXPECT_TRUE(waiting.timed_out || waiting.code != 0);
}

// Colours for a terminal only, and never with NO_COLOR: the demo on a real
// pty (script(1) gives it one).
TEST(Demo, ColoursOnlyOnATerminal_NeverWithNoColor)
{
    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script(1) is not installed";
    struct Case {
        const char *what, *env;
        bool colour;
    } cases[] = {{"a terminal", "", true}, {"a terminal with NO_COLOR", "NO_COLOR=1 ", false}};
    for (const auto &c : cases) {
        harness::temp_bbs here;
        std::string out_file = here.native("out");
        std::string command = std::string(c.env) + "timeout 60 script -qec '" +
                              process::bbshost_path() + " demo --dir " + here.native("bbs") +
                              "' /dev/null </dev/null >" + out_file;
        ASSERT_EQ(std::system(command.c_str()), 0) << c.what;
        std::string out = here.read("out").value_or("");
        EXPECT_NE(out.find("== 6/6"), std::string::npos) << c.what << ": " << out;
        EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.colour) << c.what;
    }
}
