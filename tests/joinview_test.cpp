// joinview: the notices it shows, what it deletes and keeps, the activity
// record, the wait and the hand-off to the menu screen.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "joinview/joinview.h"
#include "testkit/harness.h"

namespace
{

const std::vector<std::string> four_args = {"joinview", "C:\\JOIN", "5", "MENU", "MENURIP"};

harness::run_options at_node(int node, int nodes = 9)
{
    harness::run_options o;
    o.node = static_cast<std::int16_t>(node);
    o.nodes = static_cast<std::int16_t>(nodes);
    return o;
}

std::string padded(const std::string &text, size_t width)
{
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string logon_line(const std::string &name, const char *node)
{
    return "    \x02" + padded(name, 20) + "\x03 :\x07 Joined You On This Bbs On Node\x03 :  \x01" +
           node + " \n";
}

std::string logoff_line(const std::string &name, const char *node)
{
    return "    \x02" + padded(name, 20) + "\x03 :\x07 Was The Last One To Leave From\x03 :  \x01" +
           node + " \n";
}

// The message lines and the Enter line (its 0x09 is the host's wait, not
// caller text).
std::string message_lines(const std::string &name20, const char *node, const std::string &text60)
{
    return "    \x02" + padded(name20, 20) +
           "\x03 :\x07 Left a message To You On Node \x03 :  \x01" + node + " \n\x07    MSG:\x03 " +
           text60 + "\n\n" + "\x03    Press \x05" + "E\x04n\x02t\x01" +
           "e\x06r \x03To Continue !\n\n";
}

// A record as joinsend writes it: name, three blanks, message, NUL, zeros.
std::string message_record(const std::string &name, const std::string &text)
{
    std::string r = padded(name.substr(0, 36), 36) + "   " + padded(text.substr(0, 60), 60);
    return r + std::string(3, '\0');
}

std::string activity(const std::string &text)
{
    return text + std::string(21 - text.size(), '\0');
}

bool contains(const std::string &haystack, const std::string &needle)
{
    return haystack.find(needle) != std::string::npos;
}

// The trace lines from the first one that starts with prefix on.
std::vector<std::string> from(const std::vector<std::string> &trace, const std::string &prefix)
{
    for (size_t i = 0; i < trace.size(); i++)
        if (trace[i].rfind(prefix, 0) == 0)
            return {trace.begin() + static_cast<long>(i), trace.end()};
    return {};
}

const std::string key_prompt = "\n\x07    Press \x03<\x06"
                               "ENTER\x03>\x07 To Continue\n";

} // namespace

// One run shows one kind per sender, in the order log-on, message, log-off;
// the rest waits for the next run.
TEST(JoinView, ShowsOneKindPerSenderPerRun_InPriorityOrder)
{
    harness::temp_bbs bbs;
    bbs.write("JOIN/JOINED2.5", harness::name_field("ALICE"));
    bbs.write("JOIN/IN_MSG2.5", message_record("ALICE", "hello"));
    bbs.write("JOIN/LOGOFF2.5", harness::name_field("ALICE"));

    struct Case {
        const char *shown;
        std::vector<std::string> left;
        const char *activity;
    };
    const Case runs[] = {
        {"JOINED2.5", {"IN_MSG2.5", "LOGOFF2.5"}, "Join: Who'd Log On"},
        {"IN_MSG2.5", {"LOGOFF2.5"}, "Join: Receives MSG"},
        {"LOGOFF2.5", {}, "Join: Who'd Log Off"},
    };
    for (const Case &c : runs) {
        auto o = at_node(5);
        o.input = "\r";
        auto r = harness::run(joinview_main, bbs, o, four_args);
        EXPECT_EQ(bbs.list("JOIN"), c.left) << c.shown;
        EXPECT_EQ(bbs.read("PB/USERDOES.5"), activity(c.activity)) << c.shown;
        ASSERT_EQ(r.calls("unlink").size(), 1u) << c.shown;
        EXPECT_EQ(r.calls("unlink")[0],
                  std::string("unlink(\"C:\\\\JOIN\\\\") + c.shown + "\") = 0")
            << c.shown;
    }
}

// An empty log-on announcement is selected again in every run and keeps the
// sender's other files back for as long as it stays.
TEST(JoinView, EmptyFirstKindStays_OthersWaitBehindIt)
{
    harness::temp_bbs bbs;
    bbs.write("JOIN/JOINED2.5", "");
    bbs.write("JOIN/IN_MSG2.5", message_record("ALICE", "hello"));
    for (int run = 1; run <= 2; run++) {
        bbs.write("PB/USERDOES.5", "Reading messages");
        auto r = harness::run(joinview_main, bbs, at_node(5), four_args);
        EXPECT_EQ(bbs.list("JOIN"), (std::vector<std::string>{"IN_MSG2.5", "JOINED2.5"}))
            << "run " << run;
        EXPECT_EQ(bbs.read("PB/USERDOES.5"), activity("Join: Who'd Log On")) << "run " << run;
        EXPECT_TRUE(r.calls("unlink").empty()) << "run " << run;
    }
}

// Senders go in ascending order, this node included; the activity file ends
// with the text of the last sender's kind.
TEST(JoinView, ShowsSendersInAscendingOrder_LastActivityStays)
{
    harness::temp_bbs bbs;
    bbs.write("JOIN/JOINED5.5", harness::name_field("SELF"));
    bbs.write("JOIN/LOGOFF3.5", harness::name_field("CAROL"));
    bbs.write("JOIN/JOINED1.5", harness::name_field("ALICE"));

    auto r = harness::run(joinview_main, bbs, at_node(5), four_args);

    std::string a = logon_line("ALICE", "01"), c = logoff_line("CAROL", "03"),
                s = logon_line("SELF", "05");
    size_t pa = r.printed.find(a), pc = r.printed.find(c), ps = r.printed.find(s);
    ASSERT_NE(pa, std::string::npos);
    ASSERT_NE(pc, std::string::npos);
    ASSERT_NE(ps, std::string::npos);
    EXPECT_LT(pa, pc);
    EXPECT_LT(pc, ps);
    EXPECT_EQ(r.calls("unlink"), (std::vector<std::string>{
                                     "unlink(\"C:\\\\JOIN\\\\JOINED1.5\") = 0",
                                     "unlink(\"C:\\\\JOIN\\\\LOGOFF3.5\") = 0",
                                     "unlink(\"C:\\\\JOIN\\\\JOINED5.5\") = 0",
                                 }));
    EXPECT_EQ(bbs.read("PB/USERDOES.5"), activity("Join: Who'd Log On"));
    EXPECT_TRUE(bbs.list("JOIN").empty());
}

// What a short, empty or long file shows, and whether it goes.
TEST(JoinView, ReadsWhatIsThere_UpTo120Bytes)
{
    std::string long_text(82, 'x');
    for (size_t i = 0; i < long_text.size(); i++)
        long_text[i] = static_cast<char>('a' + i % 26);
    const std::string blanks60(60, ' ');

    struct Case {
        const char *name;
        const char *file;
        std::string bytes;
        std::string notice; // empty: nothing shown and the file stays
        const char *read_line;
    };
    const Case cases[] = {
        {"empty log-on", "JOINED2.5", "", "", "read(5, 0) = 0"},
        {"log-on starting with NUL", "JOINED2.5", std::string(36, '\0'), "", "read(5, 36) = 36"},
        {"message of 30 bytes", "IN_MSG2.5", padded("ALICE", 30),
         message_lines("ALICE", "02", blanks60), "read(5, 30) = 30"},
        {"message of 39 bytes", "IN_MSG2.5", padded("ALICE", 36) + "   ",
         message_lines("ALICE", "02", blanks60), "read(5, 39) = 39"},
        {"message of 102 bytes", "IN_MSG2.5",
         message_record("ALEXANDRA CONSTANTINOPOLOU", std::string(60, 'm')),
         message_lines("ALEXANDRA CONSTANTIN", "02", std::string(60, 'm')), "read(5, 102) = 102"},
        {"message of 121 bytes", "IN_MSG2.5", padded("ALICE", 36) + "   " + long_text,
         message_lines("ALICE", "02", long_text.substr(0, 60)), "read(5, 120) = 120"},
        {"message of 45 bytes", "IN_MSG2.5", padded("ALICE", 36) + "   hello!",
         message_lines("ALICE", "02", padded("hello!", 60)), "read(5, 45) = 45"},
    };
    for (const Case &c : cases) {
        harness::temp_bbs bbs;
        bbs.write(std::string("JOIN/") + c.file, c.bytes);
        auto o = at_node(5);
        o.input = "\r";
        auto r = harness::run(joinview_main, bbs, o, four_args);

        auto reads = r.calls("read");
        ASSERT_EQ(reads.size(), 1u) << c.name;
        EXPECT_EQ(reads[0], c.read_line) << c.name;
        EXPECT_EQ(bbs.read("PB/USERDOES.5").has_value(), true) << c.name;
        if (c.notice.empty()) {
            EXPECT_TRUE(bbs.exists(std::string("JOIN/") + c.file)) << c.name;
            // The screen is cleared, but no box, no notice and no wait follow.
            EXPECT_FALSE(contains(r.printed, "Tidings")) << c.name;
            EXPECT_TRUE(r.calls("time").empty()) << c.name;
            EXPECT_TRUE(r.calls("host_poll_key").empty()) << c.name;
            EXPECT_EQ(r.printed, "\x0c\n\x0c") << c.name;
        } else {
            EXPECT_FALSE(bbs.exists(std::string("JOIN/") + c.file)) << c.name;
            EXPECT_TRUE(contains(r.printed, c.notice)) << c.name << ": " << r.printed;
        }
    }
}

// Nothing of one sender's notice carries over to the next: a short file
// after a long one gives only its own bytes, and a failed read shows no name.
TEST(JoinView, NextNotice_KeepsNothingOfTheLast)
{
    harness::temp_bbs bbs;
    bbs.write("JOIN/IN_MSG1.5", message_record("ALEXANDRA CONSTANTINOPOLOU", "hello"));
    bbs.write("JOIN/JOINED2.5", "BOB"); // no NUL: the file ends the name
    bbs.write("JOIN/JOINED3.5", harness::name_field("CAROL"));
    auto o = at_node(5, 3);
    o.input = "\r";
    int reads = 0;
    o.fail.read = [&](int) { return ++reads == 3; }; // CAROL's

    auto r = harness::run(joinview_main, bbs, o, four_args);

    EXPECT_TRUE(contains(r.printed, logon_line("BOB", "02"))) << r.printed;
    EXPECT_EQ(r.printed.find("Joined You"), r.printed.rfind("Joined You")) << r.printed;
    EXPECT_EQ(bbs.list("JOIN"), std::vector<std::string>{"JOINED3.5"});
}

// The log-on and log-off lines pad the name to 20 columns and never cut it;
// the message line cuts it to 20.
TEST(JoinView, NameColumns_CutOnlyInMessages)
{
    const std::string name25 = "BARTHOLOMEW FITZGERALDSO"; // 24
    const std::string name36(36, 'N');
    struct Case {
        const char *name;
        const char *file;
        std::string bytes;
        std::string line;
    };
    const Case cases[] = {
        {"log-on, 25 characters", "JOINED2.5", harness::name_field(name25 + "N"),
         logon_line(name25 + "N", "02")},
        {"log-on, 36 characters", "JOINED2.5", name36, logon_line(name36, "02")},
        {"log-off, 25 characters", "LOGOFF2.5", harness::name_field(name25 + "N"),
         logoff_line(name25 + "N", "02")},
        {"message, 25 characters", "IN_MSG2.5", message_record(name25 + "N", "hi"),
         message_lines(name25.substr(0, 20), "02", padded("hi", 60))},
        {"log-on, short", "JOINED2.5", harness::name_field("AL", 'Z'), logon_line("AL", "02")},
    };
    for (const Case &c : cases) {
        harness::temp_bbs bbs;
        bbs.write(std::string("JOIN/") + c.file, c.bytes);
        auto o = at_node(5);
        o.input = "\r";
        auto r = harness::run(joinview_main, bbs, o, four_args);
        EXPECT_TRUE(contains(r.printed, c.line)) << c.name << ": " << r.printed;
    }
}

// The whole screen of one log-on notice: clear, the box of 79 columns with
// its 72-column title field, the notice, then the menu screen.
TEST(JoinView, TitleBox_ExactBytesOncePerRun)
{
    harness::temp_bbs bbs;
    bbs.write("JOIN/JOINED1.2", harness::name_field("ALICE"));
    bbs.write("JOIN/JOINED3.2", harness::name_field("BOB"));
    bbs.write("PB/TEXT/MENU.ANS", "<menu>");

    auto r = harness::run(joinview_main, bbs, at_node(2, 3), four_args);

    const std::string line77(77, '\xcd');
    const std::string top = "\x04\xc9" + line77 + "\xbb\n";
    const std::string title =
        "\x04\xba   \x03 Tidings \x07V2.10" + std::string(58, ' ') + "  \x04\xba\n";
    const std::string bottom = "\x04\xc8" + line77 + "\xbc\n\n";
    EXPECT_EQ(r.printed, "\x0c\n" + top + title + bottom + logon_line("ALICE", "01") +
                             logon_line("BOB", "03") + "\x0c<menu>");

    for (const std::string *frame : {&top, &title, &bottom}) {
        int columns = 0;
        for (char ch : *frame)
            if (ch != '\n' && (ch < 1 || ch > 7))
                columns++;
        EXPECT_EQ(columns, 79) << *frame;
    }
    // Three calls draw the box.
    auto printfs = r.calls("host_printf");
    ASSERT_GE(printfs.size(), 4u);
    EXPECT_TRUE(contains(printfs[1], "\\xc9"));
    EXPECT_TRUE(contains(printfs[2], "Tidings"));
    EXPECT_TRUE(contains(printfs[3], "\\xc8"));
}

// Fewer than three arguments with a notice waiting: the warnings come after
// the multitasker announcement, before the screen is cleared.
TEST(JoinView, WarningsForMissingArguments_OnlyWithNoticeWaiting)
{
    const std::string warnings =
        "\x0c\n\x01 Need Path For Join Files As Argument  \x03#1\n\x01 Need Pause In Seconds As "
        "Argument     \x03#2"
        "\n\x01 Need name for ANS/ASC screen As Arg.  \x03#3\n\x01 Need name for RIP screen As "
        "Argument  \x03#4";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool waiting;
        bool warned;
    };
    const Case cases[] = {
        {"directory only", {"joinview", "C:\\JOIN"}, true, true},
        {"directory and pause", {"joinview", "C:\\JOIN", "3"}, true, true},
        {"three arguments", {"joinview", "C:\\JOIN", "3", "MENU"}, true, false},
        {"directory only, nothing waiting", {"joinview", "C:\\JOIN"}, false, false},
    };
    for (const Case &c : cases) {
        harness::temp_bbs bbs;
        if (c.waiting)
            bbs.write("JOIN/JOINED2.1", harness::name_field("ALICE"));
        auto o = at_node(1, 2);
        o.input = "\r ";
        auto r = harness::run(joinview_main, bbs, o, c.args);
        EXPECT_EQ(r.printed.rfind(warnings + "\x0c\n", 0) == 0, c.warned) << c.name;
        EXPECT_EQ(contains(r.printed, "Need"), c.warned) << c.name;
        if (c.warned) {
            auto rest = from(r.trace, "host_refresh_status(12)");
            ASSERT_GE(rest.size(), 3u) << c.name;
            EXPECT_TRUE(contains(rest[1], "Need Path")) << c.name;
            EXPECT_TRUE(contains(rest[2], "Need name")) << c.name;
            EXPECT_FALSE(bbs.exists("JOIN/JOINED2.1")) << c.name;
        }
    }
}

// The multitasker is found and announced, and call 12 made, before the
// caller sees anything.
TEST(JoinView, DetectsAndAnnounces_BeforeFirstOutput)
{
    harness::temp_bbs bbs;
    bbs.write("JOIN/JOINED2.1", harness::name_field("ALICE"));
    auto r = harness::run(joinview_main, bbs, at_node(1, 2), four_args);
    size_t first_dos = 0, hold = 0, refresh = 0, first_print = 0;
    for (size_t i = 0; i < r.trace.size(); i++) {
        const std::string &t = r.trace[i];
        if (!first_dos && t.rfind("intdos(", 0) == 0)
            first_dos = i;
        if (t == "host_delay(500)")
            hold = i; // the announcement's box on the local screen
        if (t == "host_refresh_status(12)")
            refresh = i;
        if (!first_print && t.rfind("host_printf(", 0) == 0)
            first_print = i;
    }
    ASSERT_NE(first_dos, 0u);
    EXPECT_LT(first_dos, hold);
    EXPECT_LT(hold, refresh);
    EXPECT_EQ(first_print, refresh + 1);
    EXPECT_EQ(r.trace[first_print], "host_printf(\"\\x0c\\n\")");
}

// The pause argument picks the wait: 1 to 10 seconds a timed one, anything
// else (as a 16-bit atoi reads it) a wait for a key.
TEST(JoinView, WaitChoice_FromPauseArgument)
{
    struct Case {
        const char *pause;
        bool timed;
    };
    const Case cases[] = {
        {"5", true},   {"1", true},     {"10", true},     {"0", false},
        {"11", false}, {"-3", false},   {"abc", false},   {"", false},
        {" 7x", true}, {"65541", true}, {"-65531", true}, {"99999", false},
    };
    for (const Case &c : cases) {
        harness::temp_bbs bbs;
        bbs.write("JOIN/JOINED2.1", harness::name_field("ALICE"));
        auto o = at_node(1, 2);
        o.input = " ";
        auto r = harness::run(joinview_main, bbs, o, {"joinview", "C:\\JOIN", c.pause, "MENU"});
        EXPECT_EQ(!r.calls("time").empty(), c.timed) << "pause \"" << c.pause << "\"";
        EXPECT_EQ(!r.calls("host_poll_key").empty(), !c.timed) << "pause \"" << c.pause << "\"";
        EXPECT_EQ(contains(r.printed, key_prompt), !c.timed) << "pause \"" << c.pause << "\"";
    }
}

// A pause of p seconds ends p to p+1 seconds after the wait began, reading
// the clock first and releasing the time slice before each further reading.
TEST(JoinView, TimedWait_LastsPauseToPausePlusOneSeconds)
{
    for (const char *pause : {"1", "10"}) {
        harness::temp_bbs bbs;
        auto notice = [&] { bbs.write("JOIN/JOINED2.1", harness::name_field("ALICE")); };
        auto o = at_node(1, 2);
        o.input = " ";

        // The same run with a key already waiting costs no time for its wait.
        notice();
        auto at_once = harness::run(joinview_main, bbs, o, {"joinview", "C:\\JOIN", "abc", "MENU"});
        notice();
        auto r = harness::run(joinview_main, bbs, o, {"joinview", "C:\\JOIN", pause, "MENU"});

        long long p = std::stoll(pause);
        long long waited = (r.end_ms - r.start_ms) - (at_once.end_ms - at_once.start_ms);
        EXPECT_GE(waited, p * 1000) << "pause " << pause;
        EXPECT_LE(waited, (p + 1) * 1000) << "pause " << pause;

        auto wait = from(r.trace, "time(NULL)");
        ASSERT_GE(wait.size(), 3u) << "pause " << pause;
        auto seconds = [](const std::string &t) { return std::stoll(t.substr(t.find("= ") + 2)); };
        long long deadline = seconds(wait[0]) + p;
        EXPECT_TRUE(wait[1].rfind("time(NULL)", 0) == 0) << "pause " << pause;
        size_t i = 1;
        for (; i < wait.size() && wait[i].rfind("time(NULL)", 0) == 0; i += 2) {
            if (seconds(wait[i]) > deadline)
                break;
            ASSERT_LT(i + 1, wait.size());
            EXPECT_EQ(wait[i + 1], "interrupt(0x28, AX=0x0000 BX=0x0000 CX=0x0000 DX=0x0000 "
                                   "SI=0x0000 DI=0x0000)")
                << "pause " << pause;
        }
        ASSERT_LT(i, wait.size()) << "pause " << pause;
        EXPECT_EQ(seconds(wait[i]), deadline + 1) << "pause " << pause;
        EXPECT_EQ(wait[i + 1], "host_printf(\"\\x0c\")") << "pause " << pause;
        EXPECT_TRUE(r.calls("host_poll_key").empty()) << "pause " << pause;
    }
}

// The key wait prints its prompt, polls first and releases before each
// further poll; any key ends it.
TEST(JoinView, KeyWait_EndsOnAnyKey)
{
    struct Case {
        const char *name;
        const char *key;
        long long after_ms;
    };
    const Case cases[] = {
        {"space already waiting", " ", 0},
        {"Enter already waiting", "\r", 0},
        {"key three seconds later", "q", 3000},
    };
    for (const Case &c : cases) {
        harness::temp_bbs bbs;
        bbs.write("JOIN/LOGOFF2.1", harness::name_field("ALICE"));
        auto o = at_node(1, 2);
        o.input = c.key;
        o.keys_after_ms = c.after_ms;
        auto r = harness::run(joinview_main, bbs, o, {"joinview", "C:\\JOIN", "0", "MENU"});

        EXPECT_FALSE(r.outcome.hung_up) << c.name;
        EXPECT_TRUE(contains(r.printed, logoff_line("ALICE", "02") + key_prompt + "\x0c"))
            << c.name;
        auto wait = from(r.trace, "host_printf(\"\\n\\x07    Press");
        ASSERT_GE(wait.size(), 2u) << c.name;
        size_t i = 1;
        for (; wait[i] == "host_poll_key() = 0"; i += 2)
            ASSERT_TRUE(wait[i + 1].rfind("interrupt(0x28", 0) == 0) << c.name << " " << i;
        EXPECT_EQ(wait[i], "host_poll_key() = " + std::to_string(c.key[0])) << c.name;
        EXPECT_EQ(wait[i + 1], "host_printf(\"\\x0c\")") << c.name;
        if (c.after_ms == 0)
            EXPECT_EQ(i, 1u) << c.name;
        else
            EXPECT_GE(r.end_ms - r.start_ms, c.after_ms) << c.name;
    }
}

// The RIP screen goes with the ANS/ASC screen only for a RIP caller and
// exactly four arguments.
TEST(JoinView, MenuScreen_RipSequenceOnlyWithRipAndFourArguments)
{
    const std::vector<std::string> rip_calls = {
        "host_rip_active() = 1",
        "host_rip_begin()",
        "host_rip_switch(0)",
        "host_rip_show_file(\"MENURIP\") = missing",
        "host_rip_switch(1)",
        "host_rip_option(0)",
        "host_show_file(\"MENU\", \"\") = missing",
        "host_rip_end()",
    };
    struct Case {
        const char *name;
        bool rip;
        std::vector<std::string> args;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"RIP, four arguments", true, four_args, rip_calls},
        {"RIP, three arguments",
         true,
         {"joinview", "C:\\JOIN", "5", "MENU"},
         {"host_rip_active() = 1", "host_show_file(\"MENU\", \"\") = missing"}},
        {"RIP, five arguments",
         true,
         {"joinview", "C:\\JOIN", "5", "MENU", "MENURIP", "X"},
         {"host_rip_active() = 1", "host_show_file(\"MENU\", \"\") = missing"}},
        {"no RIP, four arguments",
         false,
         four_args,
         {"host_rip_active() = 0", "host_show_file(\"MENU\", \"\") = missing"}},
        {"no RIP, one argument",
         false,
         {"joinview", "C:\\JOIN"},
         {"host_rip_active() = 0", "host_show_file(\"\", \"\") = missing"}},
    };
    for (const Case &c : cases) {
        harness::temp_bbs bbs;
        auto o = at_node(1, 2);
        o.rip = c.rip;
        auto r = harness::run(joinview_main, bbs, o, c.args);
        auto menu = from(r.trace, "host_rip_active()");
        // Drop the runtime's closing comment.
        std::vector<std::string> calls;
        for (const auto &t : menu)
            if (t.rfind("#", 0) != 0)
                calls.push_back(t);
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

// With nothing waiting a run makes three existence tests per node and then
// only clears the screen and shows the menu screen.
TEST(JoinView, NothingWaiting_OnlyExistenceTestsThenMenu)
{
    struct Case {
        const char *name;
        int nodes;
        std::string dir;
        size_t tests;
    };
    const Case cases[] = {
        {"255 nodes", 255, "C:\\JOIN", 765},
        {"no nodes", 0, "C:\\JOIN", 0},
        {"directory too long", 4, "C:\\" + std::string(96, 'D'), 0},
        {"names too long for the highest node", 100, "C:\\" + std::string(84, 'D'), 0},
    };
    for (const Case &c : cases) {
        harness::temp_bbs bbs;
        bbs.write("PB/TEXT/MENU.ANS", "<menu>");
        auto r =
            harness::run(joinview_main, bbs, at_node(3, c.nodes), {"joinview", c.dir, "5", "MENU"});

        EXPECT_EQ(r.calls("access").size(), c.tests) << c.name;
        EXPECT_TRUE(r.calls("open").empty()) << c.name;
        EXPECT_EQ(r.printed, "\x0c<menu>") << c.name;
        // Nothing but the tests comes before the clear screen.
        for (const auto &t : r.trace) {
            if (t == "host_printf(\"\\x0c\")")
                break;
            EXPECT_TRUE(t.rfind("access(", 0) == 0 || t.rfind("#", 0) == 0) << c.name << ": " << t;
        }
    }
    harness::temp_bbs bbs;
    auto r = harness::run(joinview_main, bbs, at_node(3, 2), four_args);
    EXPECT_EQ(r.calls("access"), (std::vector<std::string>{
                                     "access(\"C:\\\\JOIN\\\\JOINED1.3\", 0) = -1",
                                     "access(\"C:\\\\JOIN\\\\IN_MSG1.3\", 0) = -1",
                                     "access(\"C:\\\\JOIN\\\\LOGOFF1.3\", 0) = -1",
                                     "access(\"C:\\\\JOIN\\\\JOINED2.3\", 0) = -1",
                                     "access(\"C:\\\\JOIN\\\\IN_MSG2.3\", 0) = -1",
                                     "access(\"C:\\\\JOIN\\\\LOGOFF2.3\", 0) = -1",
                                 }));
}

// The display tests each name anew, also where the host answered the scan
// from a listing (3 nodes or more): a notice that another node leaves
// during the pop-up hold is shown, one it withdraws is not opened.
TEST(JoinView, NoticesThatComeOrGoDuringTheHold_SeenByTheDisplay)
{
    struct Case {
        const char *what;
        bool there_before;      // JOINED1.5 at the start
        bool there_after;       // JOINED1.5 after the hold
        const char *activity;   // USERDOES.5 at the end
        size_t activity_writes; // creat of USERDOES.5
    };
    const Case cases[] = {
        {"a notice arrives", false, true, "Join: Who'd Log Off", 2},
        {"a notice is withdrawn", true, false, "Join: Who'd Log Off", 1},
    };
    for (const Case &c : cases)
        for (int nodes : {2, 9}) {
            std::string what = std::string(c.what) + ", " + std::to_string(nodes) + " nodes";
            harness::temp_bbs bbs;
            bbs.write("JOIN/LOGOFF2.5", harness::name_field("CARL"));
            if (c.there_before)
                bbs.write("JOIN/JOINED1.5", harness::name_field("ANNA"));
            harness::run_options o = at_node(5, nodes);
            o.input = " ";
            o.during_delay = [&] {
                if (c.there_after) {
                    bbs.write("JOINED1.5.new", harness::name_field("ANNA"));
                    std::rename(bbs.native("JOINED1.5.new").c_str(),
                                bbs.native("JOIN/JOINED1.5").c_str());
                } else {
                    std::remove(bbs.native("JOIN/JOINED1.5").c_str());
                }
            };
            auto r = harness::run(joinview_main, bbs, o, {"joinview", "C:\\JOIN", "0", "MENU"});
            ASSERT_FALSE(r.calls("host_delay").empty()) << what;
            EXPECT_EQ(contains(r.printed, logon_line("ANNA", "01")), c.there_after) << what;
            EXPECT_TRUE(contains(r.printed, logoff_line("CARL", "02"))) << what;
            EXPECT_FALSE(bbs.exists("JOIN/JOINED1.5")) << what;
            EXPECT_EQ(r.calls("open").size(), c.there_after ? 2u : 1u) << what;
            EXPECT_EQ(r.calls("creat").size(), c.activity_writes) << what;
            EXPECT_EQ(bbs.read("PB/USERDOES.5"), activity(c.activity)) << what;
        }
}

// The join directory is found with or without its trailing backslash.
TEST(JoinView, JoinDirectory_TrailingBackslashTakenOff)
{
    for (const char *dir : {"C:\\JOIN", "C:\\JOIN\\", "c:\\join\\"}) {
        harness::temp_bbs bbs;
        bbs.write("JOIN/JOINED2.1", harness::name_field("ALICE"));
        auto r = harness::run(joinview_main, bbs, at_node(1, 2), {"joinview", dir, "5", "MENU"});
        EXPECT_TRUE(contains(r.printed, logon_line("ALICE", "02"))) << dir;
        EXPECT_FALSE(bbs.exists("JOIN/JOINED2.1")) << dir;
    }
}

// Calls that fail leave the file for the next run, or skip the activity
// record, without a word.
TEST(JoinView, FailedFileCalls_AreSilent)
{
    struct Case {
        const char *name;
        host::failure_hooks fail;
        bool shown;
        bool file_stays;
        bool activity;
        std::string system_dir = "C:\\PB\\";
    };
    auto is = [](const char *suffix) {
        return [suffix](const std::string &path) {
            return path.size() >= strlen(suffix) &&
                   path.compare(path.size() - strlen(suffix), std::string::npos, suffix) == 0;
        };
    };
    Case cases[] = {
        {"open fails", {}, false, true, true},
        {"read fails", {}, false, true, true},
        {"activity cannot be created", {}, true, false, false},
        {"unlink fails", {}, true, true, true},
        {"activity path too long", {}, true, false, false, "C:\\" + std::string(92, 'P') + "\\"},
    };
    cases[0].fail.open = is("JOINED2.1");
    cases[1].fail.read = [](int) { return true; };
    cases[2].fail.creat = is("USERDOES.1");
    cases[3].fail.unlink = is("JOINED2.1");
    for (const Case &c : cases) {
        harness::temp_bbs bbs;
        bbs.write("JOIN/JOINED2.1", harness::name_field("ALICE"));
        auto o = at_node(1, 2);
        o.fail = c.fail;
        o.system_dir = c.system_dir;
        o.input = " ";
        auto r = harness::run(joinview_main, bbs, o, {"joinview", "C:\\JOIN", "0", "MENU"});
        EXPECT_EQ(contains(r.printed, logon_line("ALICE", "02")), c.shown) << c.name;
        EXPECT_EQ(contains(r.printed, "Tidings"), c.shown) << c.name;
        EXPECT_EQ(contains(r.printed, key_prompt), c.shown) << c.name;
        EXPECT_EQ(bbs.exists("JOIN/JOINED2.1"), c.file_stays) << c.name;
        EXPECT_EQ(bbs.read("PB/USERDOES.1") == activity("Join: Who'd Log On"), c.activity)
            << c.name;
        EXPECT_EQ(r.calls("creat").size(), c.system_dir.size() < 90 ? 1u : 0u) << c.name;
        EXPECT_FALSE(r.outcome.hung_up) << c.name;
    }
}
