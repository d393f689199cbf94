// joinon and joinoff: the order of every removal and creation, the bytes of
// the announcements, and the cases where nothing may be touched.
#include <gtest/gtest.h>

#include "joinoff/joinoff.h"
#include "joinon/joinon.h"
#include "testkit/harness.h"

using harness::run;
using harness::run_options;
using harness::temp_bbs;

namespace
{

// The usage message as the caller gets it: the host takes the 0x09 out and
// waits for Enter there.
const char usage_text[] = "\x0c\n\x01 Need Path For Join Files As An Argument ";
// The same message as the trace shows it: control bytes are written as escapes, and the closing
// tab is still there because the trace holds the argument as the plug-in passed it.
const char usage_call[] =
    "host_printf(\"\\x0c\\n\\x01 Need Path For Join Files As An Argument \\t\")";

std::vector<std::string> unlinked(const harness::run_result &r)
{
    // Takes the text between the first and the last quote of a trace line. Backslashes stay
    // doubled as in the trace, which is why the expected paths below have four in the source.
    std::vector<std::string> names;
    for (auto &line : r.calls("unlink")) {
        size_t open = line.find('"'), close = line.rfind('"');
        names.push_back(line.substr(open + 1, close - open - 1));
    }
    return names;
}

// The order of the screen, file and menu calls, a run of calls of one kind
// taken as one step: {"unlink", "host_printf", "creat"}.
std::vector<std::string> steps(const harness::run_result &r)
{
    std::vector<std::string> order;
    for (auto &line : r.trace) {
        std::string call = line.substr(0, line.find('('));
        if (call != "host_printf" && call != "unlink" && call != "creat" &&
            call != "host_menu_function")
            continue;
        // Only a change of call adds a step, so twelve unlinks, one host_printf and three creats
        // come out as three entries.
        if (order.empty() || order.back() != call)
            order.push_back(call);
    }
    return order;
}

// The Enter in the input answers the wait in the usage message, so that a run without a folder can
// finish.
run_options at_node(std::int16_t n, std::int16_t count)
{
    run_options o;
    o.node = n;
    o.nodes = count;
    o.input = "\r";
    return o;
}

} // namespace

TEST(Joinon, ClearsInboxInOrderThenAnnouncesToEveryOtherNode)
{
    temp_bbs bbs;
    bbs.write("JOIN/JOINED1.3", "old");
    bbs.write("JOIN/IN_MSG4.3", "old message");
    bbs.write("JOIN/LOGOFF2.3", "old");
    // Node 3's own earlier announcement to node 2. It is not in node 3's inbox, whose files end in
    // .3, so no unlink is expected for it and the new announcement has to replace its bytes.
    bbs.write("JOIN/JOINED3.2", "stale");
    run_options o = at_node(3, 4);
    o.raw_user_name = harness::name_field("Ann Example", '\x7f'); // bytes after the NUL are kept

    auto r = run(joinon_main, bbs, o, {"joinon", "C:\\JOIN\\"});

    // Twelve names for four nodes, the caller's own included: JOINED3.3 is tried like the rest,
    // and so are names that have no file. Creation differs, as it leaves out the own node.
    std::vector<std::string> expected;
    for (int n = 1; n <= 4; ++n)
        for (const char *stem : {"JOINED", "IN_MSG", "LOGOFF"})
            expected.push_back("C:\\\\JOIN\\\\" + std::string(stem) + std::to_string(n) + ".3");
    EXPECT_EQ(unlinked(r), expected);
    EXPECT_EQ(steps(r), (std::vector<std::string>{"unlink", "host_printf", "creat"}));
    EXPECT_EQ(bbs.list("JOIN"), (std::vector<std::string>{"JOINED3.1", "JOINED3.2", "JOINED3.4"}));
    for (const char *name : {"JOIN/JOINED3.1", "JOIN/JOINED3.2", "JOIN/JOINED3.4"})
        EXPECT_EQ(bbs.read(name), *o.raw_user_name) << name;
    EXPECT_EQ(r.printed, "\x0c\n");
    EXPECT_EQ(r.outcome.result, 0);
}

// A hidden caller must not see the earlier caller's news: the inbox is
// cleared as for anyone, but nothing is printed (not even the usage message
// when the folder is missing, and then nothing at all is done) and no
// announcement is made.
TEST(Joinon, HiddenCallerClearsInboxButIsNotAnnounced)
{
    // Nine unlinks are three nodes times three kinds of file. JOINED1.2 stays in all three cases:
    // it is this node's own announcement lying in node 2's inbox, which clearing the files that
    // end in .1 does not reach.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        size_t unlinks;
        std::vector<std::string> left;
    } cases[] = {
        {"the folder given", {"joinon", "C:\\JOIN"}, 9, {"JOINED1.2"}},
        {"no folder", {"joinon"}, 0, {"IN_MSG3.1", "JOINED1.2", "JOINED2.1"}},
        {"a folder too long",
         {"joinon", "C:\\" + std::string(120, 'J')},
         0,
         {"IN_MSG3.1", "JOINED1.2", "JOINED2.1"}},
    };
    for (auto &c : cases) {
        temp_bbs bbs;
        bbs.write("JOIN/JOINED2.1", "x");
        bbs.write("JOIN/IN_MSG3.1", "a message for the earlier caller");
        bbs.write("JOIN/JOINED1.2", "stale");
        run_options o = at_node(1, 3);
        o.flags = 0x800;
        auto r = run(joinon_main, bbs, o, c.args);
        EXPECT_EQ(unlinked(r).size(), c.unlinks) << c.what;
        EXPECT_TRUE(r.calls("creat").empty()) << c.what;
        EXPECT_TRUE(r.calls("host_printf").empty()) << c.what;
        EXPECT_EQ(r.printed, "") << c.what;
        EXPECT_EQ(bbs.list("JOIN"), c.left) << c.what;
    }
}

TEST(Broadcast, SecondArgumentSwitchesToAlias)
{
    // What counts is that something follows the folder, not what it says, and both plug-ins keep
    // to the same rule.
    struct Case {
        const char *plugin;
        host::plugin_main main;
        std::vector<std::string> extra;
        const char *file;
        const char *expected;
    } cases[] = {
        {"joinon", joinon_main, {}, "JOIN/JOINED2.1", "Real Name"},
        {"joinon", joinon_main, {"alias"}, "JOIN/JOINED2.1", "Handle"},
        {"joinon", joinon_main, {"x", "y", "z"}, "JOIN/JOINED2.1", "Handle"},
        {"joinoff", joinoff_main, {}, "JOIN/LOGOFF2.1", "Real Name"},
        {"joinoff", joinoff_main, {"anything"}, "JOIN/LOGOFF2.1", "Handle"},
    };
    for (auto &c : cases) {
        temp_bbs bbs;
        // Node 2 of 2 leaves node 1 as the one node to tell, so there is a single file to read
        // back.
        run_options o = at_node(2, 2);
        o.user_name = "Real Name";
        o.user_alt_name = "Handle";
        std::vector<std::string> args = {c.plugin, "C:\\JOIN"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        run(c.main, bbs, o, args);
        EXPECT_EQ(bbs.read(c.file), harness::name_field(c.expected))
            << c.plugin << " with " << c.extra.size() << " extra";
    }
}

TEST(Broadcast, NodeCountZeroOrLessTouchesNoFile)
{
    // The count is a signed 16-bit number and -32768 the lowest it can hold; a loop that took it
    // as unsigned would run over thousands of nodes.
    for (std::int16_t count : {0, -1, -32768}) {
        temp_bbs bbs;
        bbs.write("JOIN/JOINED2.1", "x");
        auto on = run(joinon_main, bbs, at_node(1, count), {"joinon", "C:\\JOIN"});
        auto off = run(joinoff_main, bbs, at_node(1, count), {"joinoff", "C:\\JOIN"});
        EXPECT_TRUE(on.calls("unlink").empty() && on.calls("creat").empty()) << count;
        EXPECT_TRUE(off.calls("unlink").empty() && off.calls("creat").empty()) << count;
        EXPECT_EQ(on.printed, "\x0c\n") << count;
        EXPECT_EQ(off.printed, "\x0c\n\x0c\n") << count;
        EXPECT_EQ(off.calls("host_menu_function"),
                  std::vector<std::string>{"host_menu_function(9, \"\")"})
            << count;
        EXPECT_EQ(bbs.list("JOIN"), std::vector<std::string>{"JOINED2.1"}) << count;
    }
}

TEST(Broadcast, NodeAboveNodeCountAnnouncesToEveryNode)
{
    // No node from 1 to 3 equals 7, so none is left out and three files are made. joinoff also has
    // to take back JOINED7.1 to JOINED7.3 from the run before it, or they would show in the list.
    temp_bbs bbs;
    run(joinon_main, bbs, at_node(7, 3), {"joinon", "C:\\JOIN"});
    run(joinoff_main, bbs, at_node(7, 3), {"joinoff", "C:\\JOIN"});
    EXPECT_EQ(bbs.list("JOIN"), (std::vector<std::string>{"LOGOFF7.1", "LOGOFF7.2", "LOGOFF7.3"}));
}

TEST(Joinoff, WithdrawsLogonsThenAnnouncesAndCallsMenu9)
{
    temp_bbs bbs;
    bbs.write("JOIN/JOINED2.1", std::string(36, 'a'));
    bbs.write("JOIN/JOINED2.3", std::string(36, 'a'));
    bbs.write("JOIN/LOGOFF2.3", "an earlier caller's, unseen");
    bbs.write("JOIN/IN_MSG2.3", std::string(102, 'm'));
    bbs.write("JOIN/JOINED1.2", std::string(36, 'b')); // this node's inbox stays
    run_options o = at_node(2, 3);
    o.user_name = "Bob";

    auto r = run(joinoff_main, bbs, o, {"joinoff", "C:\\JOIN"});

    // JOINED2.2 is tried as well: the removal does not leave out the own node. The creation does,
    // so there is no LOGOFF2.2 in the list below.
    EXPECT_EQ(unlinked(r),
              (std::vector<std::string>{"C:\\\\JOIN\\\\JOINED2.1", "C:\\\\JOIN\\\\JOINED2.2",
                                        "C:\\\\JOIN\\\\JOINED2.3"}));
    // The two host_printf steps stand on either side of the removal: one comes before the first
    // unlink, the other after the last and before the first creat.
    EXPECT_EQ(steps(r), (std::vector<std::string>{"host_printf", "unlink", "host_printf", "creat",
                                                  "host_menu_function"}));
    EXPECT_EQ(bbs.list("JOIN"),
              (std::vector<std::string>{"IN_MSG2.3", "JOINED1.2", "LOGOFF2.1", "LOGOFF2.3"}));
    EXPECT_EQ(bbs.read("JOIN/LOGOFF2.1"), harness::name_field("Bob"));
    EXPECT_EQ(bbs.read("JOIN/LOGOFF2.3"), harness::name_field("Bob"));
    EXPECT_EQ(r.printed, "\x0c\n\x0c\n");
    ASSERT_FALSE(r.trace.empty());
    EXPECT_EQ(r.calls("host_menu_function"),
              std::vector<std::string>{"host_menu_function(9, \"\")"});
    EXPECT_TRUE(r.outcome.logoff);
}

TEST(Broadcast, WithoutDirectoryShowsUsageAndDoesNoFileWork)
{
    temp_bbs bbs;
    auto on = run(joinon_main, bbs, at_node(1, 3), {"joinon"});
    EXPECT_EQ(on.printed, std::string(usage_text) + "\x0c\n");
    EXPECT_EQ(on.calls("host_printf").front(), usage_call);
    EXPECT_TRUE(on.calls("creat").empty() && on.calls("unlink").empty());

    auto off = run(joinoff_main, bbs, at_node(1, 3), {"joinoff"});
    EXPECT_EQ(off.printed, std::string(usage_text) + "\x0c\n\x0c\n");
    EXPECT_TRUE(off.calls("creat").empty() && off.calls("unlink").empty());
    // A missing folder costs the announcements, not the logoff.
    EXPECT_TRUE(off.outcome.logoff);
    EXPECT_TRUE(bbs.list("JOIN").empty());
}

TEST(Broadcast, DirectoryThatDoesNotFitDoesNoFileWork)
{
    // At node 10 of 10 the longest file name is JOINED10.10, 11 characters. The first folder has 3
    // + 84 = 87, and with the added backslash 87 + 1 + 11 = 99; one more D makes 100. JOINED1.10
    // would still fit there, yet no unlink is expected: the folder is judged by its longest name
    // before a file is touched.
    struct Case {
        std::string dir;
        bool works;
    } cases[] = {
        {"C:\\" + std::string(84, 'D'), true},         // longest name: 99 characters
        {"C:\\" + std::string(85, 'D'), false},        // a name of 100
        {"C:\\" + std::string(95, 'D') + "\\", false}, // fits the buffer, not the names
        {"C:\\" + std::string(200, 'D'), false},       // does not fit the buffer
    };
    for (auto &c : cases) {
        temp_bbs bbs;
        auto r = run(joinon_main, bbs, at_node(10, 10), {"joinon", c.dir});
        EXPECT_EQ(!r.calls("unlink").empty(), c.works) << c.dir.size();
        EXPECT_EQ(r.printed, "\x0c\n") << c.dir.size();
    }
}

TEST(Broadcast, CreateFailureSkipsOnlyThatNode)
{
    temp_bbs bbs;
    run_options o = at_node(1, 4);
    o.fail.creat = [](const std::string &path) { return path == "C:\\JOIN\\JOINED1.3"; };
    run(joinon_main, bbs, o, {"joinon", "C:\\JOIN"});
    EXPECT_EQ(bbs.list("JOIN"), (std::vector<std::string>{"JOINED1.2", "JOINED1.4"}));
}

TEST(Broadcast, RepeatedLogonLeavesOneAnnouncementWithTheLaterName)
{
    temp_bbs bbs;
    run_options o = at_node(1, 2);
    o.user_name = "First";
    run(joinon_main, bbs, o, {"joinon", "C:\\JOIN"});
    o.user_name = "Second";
    // Clearing the inbox takes files ending in .1, so the first run's JOINED1.2 is still there
    // when the second run creates it; the new field has to replace the old one, not follow it.
    run(joinon_main, bbs, o, {"joinon", "C:\\JOIN"});
    EXPECT_EQ(bbs.list("JOIN"), std::vector<std::string>{"JOINED1.2"});
    EXPECT_EQ(bbs.read("JOIN/JOINED1.2"), harness::name_field("Second"));
}
