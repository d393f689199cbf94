// joinsend: the node list from ONLINE.PRO and the message left for another
// node.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "joinsend/joinsend.h"
#include "joinview/joinview.h"
#include "testkit/harness.h"

namespace
{

// The exact bytes, control bytes included. node_list also uses this as the end of the list.
const std::string question = "\n\x03   Would you like to send a message to another node ?? : ";
// The lower right corner of the title box in CP437 and the empty line below it, where the node
// list begins.
const std::string box_end = "\xbc\n\n";

// One 64-byte online record: the name field of 36 bytes, then the info
// field of 28, each NUL-padded (or cut, when the text fills the field).
std::string online_record(const std::string &name, const std::string &info)
{
    // Cutting first and padding after puts the info field at byte 36 whatever the name's length:
    // "ANNA" is followed by 32 NULs. A name of 36 characters or more leaves no NUL between the
    // fields.
    std::string record = name.substr(0, 36);
    record.resize(36, '\0');
    record += info.substr(0, 28);
    record.resize(64, '\0');
    return record;
}

// The expected list line for a node with a caller. The texts come in already padded, to 26 and 16
// in the usual case, because the program pads short fields but prints longer ones whole.
std::string caller_line(int n, const std::string &padded_name, const std::string &padded_info)
{
    char number[16];
    std::snprintf(number, sizeof number, "%02d", n);
    return std::string("\x03   Node\x01 ") + number + "\x03 :\x06 " + padded_name + " \x06 " +
           padded_info + " \n";
}

// The expected line for a node with nobody on it, whether its record is empty, missing or could
// not be read.
std::string waiting_line(int n)
{
    char number[16];
    std::snprintf(number, sizeof number, "%02d", n);
    return std::string("\x03   Node\x01 ") + number + "\x03 :\x04 Waiting For Call \n";
}

// Lengthens but never cuts, like the program's own output: a 30-character name stays at 30 in a
// 26-wide column.
std::string pad(std::string text, size_t width)
{
    if (text.size() < width)
        text.resize(width, ' ');
    return text;
}

// What was printed between the title box and the question (or the end).
std::string node_list(const std::string &printed)
{
    // A missing box gives a text that matches no expected list, so the failure message says what
    // went wrong.
    size_t from = printed.find(box_end);
    if (from == std::string::npos)
        return "<no title box>";
    from += box_end.size();
    size_t to = printed.find(question, from);
    return printed.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The whole trace line must match, with arguments and result as the harness writes them.
bool traced(const harness::run_result &r, const std::string &line)
{
    return std::find(r.trace.begin(), r.trace.end(), line) != r.trace.end();
}

// Puts the trace into failure messages, one call to a line.
std::string trace_text(const harness::run_result &r)
{
    std::string all;
    for (const auto &line : r.trace)
        all += line + "\n";
    return all;
}

// Three nodes busy: the usual ONLINE.PRO for the message tests.
std::string busy_nodes(int count)
{
    // Node n gets the nth record, at byte 64 * (n - 1), and its number in the name tells the
    // records apart. The count is the caller's choice.
    std::string file;
    for (int n = 1; n <= count; n++)
        file += online_record("CALLER " + std::to_string(n), "Browsing");
    return file;
}

} // namespace

TEST(JoinSend, StartsWithDetectionThenStatusThenScreen)
{
    harness::temp_bbs bbs;
    harness::run_options o;
    // Declining ends the run right after the question, so the trace holds little beyond the
    // start-up.
    o.input = "N";
    auto r = harness::run(joinsend_main, bbs, o, {"joinsend", "C:\\JOIN"});

    auto status = std::find(r.trace.begin(), r.trace.end(), "host_refresh_status(12)");
    ASSERT_NE(status, r.trace.end()) << trace_text(r);
    // Detection and the local announcement come first: nothing reaches the
    // caller and no file is opened before the status call.
    ASSERT_NE(status, r.trace.begin());
    // Trace lines that begin with "#" are passed over; the first of the others has to be the
    // detection's intdos call.
    auto first = std::find_if(r.trace.begin(), status,
                              [](const std::string &line) { return line.rfind("#", 0) != 0; });
    ASSERT_NE(first, status);
    EXPECT_EQ(first->rfind("intdos(", 0), 0u) << *first;
    // The announcement's box holds on the local screen after the detection.
    auto hold = std::find(first, status, "host_delay(500)");
    // The search ends at `status`, so getting `status` back means that the delay did not happen
    // before it.
    EXPECT_NE(hold, status) << trace_text(r);
    // No further intdos after the delay: the detection is over by the time the box is held.
    EXPECT_EQ(std::find_if(hold, status,
                           [](const std::string &line) { return line.rfind("intdos(", 0) == 0; }),
              status);
    for (auto line = r.trace.begin(); line != status; ++line)
        EXPECT_TRUE(line->rfind("host_printf(", 0) != 0 && line->rfind("open(", 0) != 0)
            << "before the status call: " << *line;
    // Guards the dereference below, as the status call could be the last line of the trace.
    ASSERT_NE(status + 1, r.trace.end());
    EXPECT_EQ(*(status + 1), "host_printf(\"\\x0c\\n\")") << trace_text(r);

    // The borders have 77 CP437 double lines between the corners. The title row matches them if
    // the bytes below 0x20 take no column: 3 + 11 + 1 + 4 + 56 + 2 = 77. "2.10" is a separate
    // literal because a hex escape would swallow its first digit.
    std::string top = "\x04\xc9" + std::string(77, '\xcd') + "\xbb\n";
    std::string title = std::string("\x04\xba   \x03 Nodepost  \x03V\x07") + "2.10" +
                        std::string(56, ' ') + "  \x04\xba\n";
    std::string bottom = "\x04\xc8" + std::string(77, '\xcd') + "\xbc\n\n";
    // Compared from the very start of the output, so nothing may be printed ahead of the form
    // feed.
    EXPECT_EQ(r.printed.rfind("\x0c\n" + top + title + bottom, 0), 0u) << r.printed;
}

TEST(JoinSend, NodeList_ShowsEachRecord)
{
    struct Case {
        const char *row;
        std::optional<std::string> online_pro; // nullopt: no file
        std::int16_t nodes;
        std::string list;
        int failing_open = 0; // this opening of ONLINE.PRO fails (1: the first)
    };
    // Name and info here run past their print widths of 26 and 16 but stay inside their record
    // fields, so they must be shown in full.
    std::string name30(30, 'N'), info20 = "Reading the message";
    // These fill their fields of 36 and 28 bytes to the last, so a reader that looks for a NUL
    // would run on from the name into the info.
    std::string full_name(36, 'F'), full_info(28, 'I');
    std::string two = online_record("ANNA", "Files") + online_record("BERT", "Chat");
    // 64 + 64 + 22 bytes: the third record is cut short and must count as no record at all.
    std::string file150 = two + std::string(22, 'x');
    // Goes past 9 to cover node numbers that fill both digits.
    std::string twelve;
    for (int n = 1; n <= 12; n++)
        twelve += caller_line(n, pad("CALLER " + std::to_string(n), 26), pad("Browsing", 16));
    // The start of the name field decides whether a node counts as busy. Nothing, a single blank
    // or a leading control byte means waiting, even with info text present, while " ANNA" is a
    // caller and keeps its blank.
    const Case cases[] = {
        {"caller", online_record("JOHN SMITH", "Reading mail"), 1,
         caller_line(1, pad("JOHN SMITH", 26), pad("Reading mail", 16))},
        {"empty name", online_record("", "Logging on"), 1, waiting_line(1)},
        {"single blank", online_record(" ", "Logging on"), 1, waiting_line(1)},
        {"control byte first", online_record("\x01X", "x"), 1, waiting_line(1)},
        {"blank-led name", online_record(" ANNA", "Files"), 1,
         caller_line(1, pad(" ANNA", 26), pad("Files", 16))},
        {"long name and info", online_record(name30, info20), 1, caller_line(1, name30, info20)},
        // No NUL anywhere: each field stops at its own end.
        {"fields without NUL", full_name + full_info, 1, caller_line(1, full_name, full_info)},
        {"no file", std::nullopt, 3, waiting_line(1) + waiting_line(2) + waiting_line(3)},
        // Nodes past the end of the file have no record, so nobody is on them.
        {"two records, four nodes", two, 4,
         caller_line(1, pad("ANNA", 26), pad("Files", 16)) +
             caller_line(2, pad("BERT", 26), pad("Chat", 16)) + waiting_line(3) + waiting_line(4)},
        {"partial last record", file150, 3,
         caller_line(1, pad("ANNA", 26), pad("Files", 16)) +
             caller_line(2, pad("BERT", 26), pad("Chat", 16)) + waiting_line(3)},
        {"twelve nodes", busy_nodes(12), 12, twelve},
        // The record left over from node 1 must not show under node 2.
        {"opening fails for node 2", busy_nodes(3), 3,
         caller_line(1, pad("CALLER 1", 26), pad("Browsing", 16)) + waiting_line(2) +
             caller_line(3, pad("CALLER 3", 26), pad("Browsing", 16)),
         2},
        {"no nodes", busy_nodes(2), 0, ""},
    };
    for (const auto &c : cases) {
        harness::temp_bbs bbs;
        if (c.online_pro)
            bbs.write("PB/ONLINE.PRO", *c.online_pro);
        harness::run_options o;
        o.node = 1;
        o.nodes = c.nodes;
        o.input = "N";
        // Starts at 0 for each case and is captured by reference, so it counts the openings of one
        // run. The file is opened once per node, so failing opening 2 hits node 2 and leaves node
        // 3 to be read normally.
        int opens = 0;
        if (c.failing_open)
            o.fail.open = [&](const std::string &) { return ++opens == c.failing_open; };
        auto r = harness::run(joinsend_main, bbs, o, {"joinsend", "C:\\JOIN"});
        EXPECT_EQ(node_list(r.printed), c.list) << c.row;
        // The question has to come whatever the list looked like, even with no file or no nodes.
        EXPECT_NE(r.printed.find(question), std::string::npos) << c.row;
    }
}

TEST(JoinSend, OnlineFile_OpenedAfreshAndReadFromStartForEachNode)
{
    harness::temp_bbs bbs;
    bbs.write("PB/ONLINE.PRO", busy_nodes(4));
    harness::run_options o;
    o.nodes = 4;
    o.input = "N";
    auto r = harness::run(joinsend_main, bbs, o, {"joinsend", "C:\\JOIN"});

    std::vector<std::string> opens = r.calls("open");
    // One opening per node. A handle kept open across nodes would show up here as a lower count.
    ASSERT_EQ(opens.size(), 4u) << trace_text(r);
    for (const auto &line : opens)
        EXPECT_EQ(line.rfind("open(\"C:\\\\PB\\\\ONLINE.PRO\", 0x0", 0), 0u) << line;
    // Node n is reached by reading n records from the start of the file, not by seeking, so four
    // nodes take 10 reads.
    EXPECT_EQ(r.calls("read").size(), 1u + 2 + 3 + 4);
    EXPECT_EQ(r.calls("close").size(), 4u);
    // Each read asks for one record and gets it whole, as the file has a record for each of the
    // four nodes.
    for (const auto &line : r.calls("read"))
        EXPECT_NE(line.find(", 64) = 64"), std::string::npos) << line;
}

TEST(JoinSend, Message_ReachesJoinviewOnTargetNode)
{
    harness::temp_bbs bbs;
    // Puts the join directory on a second drive, while ONLINE.PRO stays on C. The message must
    // follow the drive letter in the argument.
    std::filesystem::create_directories(bbs.native("D/JOIN"));
    bbs.write("PB/ONLINE.PRO", busy_nodes(3));
    harness::run_options o;
    o.node = 2;
    o.nodes = 3;
    o.user_name = "ALICE";
    // Y answers the question without Enter; the message and the node number each end with one.
    o.input = "YHI\r3\r";
    o.extra_drives = {{'D', bbs.native("D")}};
    auto r = harness::run(joinsend_main, bbs, o, {"joinsend", "D:\\JOIN"});

    // 36 bytes of name, 3 blanks, 60 bytes of message and 3 NULs make 102. Name and message are
    // padded with blanks, not NULs.
    std::string record =
        "ALICE" + std::string(31, ' ') + "   " + "HI" + std::string(58, ' ') + std::string(3, '\0');
    // Checks the test's own expected value, so that a slip in the padding above is not blamed on
    // joinsend.
    ASSERT_EQ(record.size(), 102u);
    EXPECT_EQ(bbs.read("D/JOIN/IN_MSG2.3"), record) << trace_text(r);
    // Sender 2 comes before the dot and recipient 3 after it. The listing also shows that no other
    // file is left in the directory.
    EXPECT_EQ(bbs.list("D/JOIN"), std::vector<std::string>{"IN_MSG2.3"});
    std::vector<std::string> creats = r.calls("creat");
    ASSERT_EQ(creats.size(), 1u);
    EXPECT_EQ(creats[0].rfind("creat(\"D:\\\\JOIN\\\\IN_MSG2.3\", 0x80) = ", 0), 0u) << creats[0];
    std::vector<std::string> writes = r.calls("write");
    // The record goes out in a single write of full length, not field by field.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_NE(writes[0].find(", 102) = 102"), std::string::npos) << writes[0];
    EXPECT_TRUE(traced(r, "host_input(60, 0x80) = \"HI\"")) << trace_text(r);
    EXPECT_TRUE(traced(r, "host_input(1, 0x83) = \"3\"")) << trace_text(r);

    // The prompts, the ruler and the field start in the same column.
    std::string prompts = std::string("\n   \x06") +
                          "Enter the Message you want to send to another node "
                          "\x03(\x01maximum 60 Chars.\x03) \x07:\x03 \n   " +
                          "\x07---------\x01" + "10\x07--------\x01" + "20\x07--------\x01" +
                          "30\x07--------\x01" + "40\x07--------\x01" + "50\x07-------\x01" +
                          "60\x03\n   " + "HI" + "\n   \x06" +
                          "Enter the Desired NodeNumber to send the message to\x07: \x03" + "3";
    // The ruler is put together from pieces because a hex escape takes in the hex digits that
    // follow: "\x01" and "10" in one literal would read as a single, too large character.
    EXPECT_NE(r.printed.find(prompts), std::string::npos) << r.printed;

    // Second half of the round trip: joinview runs as node 3 on the same folders and has to find
    // the file that joinsend left.
    harness::run_options at3;
    at3.node = 3;
    at3.nodes = 3;
    at3.input = "\r"; // Enter after the message
    at3.extra_drives = o.extra_drives;
    auto v = harness::run(joinview_main, bbs, at3, {"joinview", "D:\\JOIN", "1", "MENU"});
    // The sender's name is shown 20 wide and the sending node as two digits. The message keeps its
    // blanks up to 60, since they are part of the record.
    std::string notice = std::string("    \x02") + pad("ALICE", 20) +
                         "\x03 :\x07 Left a message To You On Node \x03 :  \x01" + "02 \n\x07" +
                         "    MSG:\x03 HI" + std::string(58, ' ') + "\n\n";
    EXPECT_NE(v.printed.find(notice), std::string::npos) << v.printed;
    // Once shown, the message file is gone, so the next joinview on node 3 does not repeat it.
    EXPECT_FALSE(bbs.exists("D/JOIN/IN_MSG2.3"));
}

// Varies the name, the arguments and the message length, and compares the complete file each time.
// A second argument switches the sender from the user name to the alias, here from "JOHN DOE" to
// "JD".
TEST(JoinSend, Record_HoldsSenderAndMessage)
{
    struct Case {
        const char *row;
        std::optional<std::string> raw_name;
        std::vector<std::string> args;
        std::string typed;
        std::string record_front; // bytes 0 to 98
    };
    std::string sixty(60, 'm');
    std::string full_name(36, 'Z');
    const Case cases[] = {
        {"user name",
         std::nullopt,
         {"joinsend", "C:\\JOIN"},
         "Hello",
         pad("JOHN DOE", 36) + "   " + pad("Hello", 60)},
        {"alias with a second argument",
         std::nullopt,
         {"joinsend", "C:\\JOIN", "ALIAS"},
         "Hello",
         pad("JD", 36) + "   " + pad("Hello", 60)},
        // A name field with no NUL fills bytes 0 to 35; the message fills 39 to 98.
        {"full name, full message",
         full_name,
         {"joinsend", "C:\\JOIN"},
         sixty,
         full_name + "   " + sixty},
        {"typed past 60",
         std::nullopt,
         {"joinsend", "C:\\JOIN"},
         sixty + "xyz",
         pad("JOHN DOE", 36) + "   " + sixty},
        {"trailing backslash",
         std::nullopt,
         {"joinsend", "C:\\JOIN\\"},
         "Hi",
         pad("JOHN DOE", 36) + "   " + pad("Hi", 60)},
    };
    for (const auto &c : cases) {
        harness::temp_bbs bbs;
        bbs.write("PB/ONLINE.PRO", busy_nodes(4));
        harness::run_options o;
        o.node = 1;
        o.nodes = 4;
        // With nullopt the run uses the harness's default user. A set value goes in as the raw
        // field, which is how a name without a NUL can be tested.
        o.raw_user_name = c.raw_name;
        // In the "typed past 60" row 63 characters come before the Enter. The last three must be
        // dropped, and must not end up as the answer to the node prompt.
        o.input = "Y" + c.typed + "\r4\r";
        auto r = harness::run(joinsend_main, bbs, o, c.args);
        // Bytes 99 to 101 have to be NUL in each row, also when the message fills its field.
        EXPECT_EQ(bbs.read("JOIN/IN_MSG1.4"), c.record_front + std::string(3, '\0'))
            << c.row << "\n"
            << trace_text(r);
    }
}

// Goes through the refusals in the order they can occur: at the question, after the message, and
// after the node number.
TEST(JoinSend, Refusal_EndsRunWithoutFile)
{
    struct Case {
        const char *row;
        std::string online_pro;
        std::string input;
        bool exits; // through host_exit, not a plain return
    };
    // Node 3 is waiting for a call; node 2 is this node.
    std::string four = online_record("ANNA", "x") + online_record("BERT", "x") +
                       online_record("", "") + online_record("DORA", "x");
    std::string two = online_record("ANNA", "x") + online_record("BERT", "x");
    // The input of a row stops where the run should end: an empty or blank-led message is refused
    // before a node number is asked for. The last row names node 4, which is within the node count
    // but has no record in a file of two.
    const Case cases[] = {
        {"declined", four, "N", false},
        {"empty message", four, "Y\r", true},
        {"blank-led message", four, "Y Hi\r", true},
        {"own node", four, "YHi\r2\r", true},
        {"waiting node", four, "YHi\r3\r", true},
        {"above node count", four, "YHi\r5\r", true},
        {"node 0", four, "YHi\r0\r", true},
        {"a letter", four, "YHi\rA\r", true},
        {"empty node field", four, "YHi\r\r", true},
        {"past the end of a short file", two, "YHi\r4\r", true},
    };
    for (const auto &c : cases) {
        harness::temp_bbs bbs;
        bbs.write("PB/ONLINE.PRO", c.online_pro);
        harness::run_options o;
        o.node = 2;
        o.nodes = 4;
        o.input = c.input;
        auto r = harness::run(joinsend_main, bbs, o, {"joinsend", "C:\\JOIN"});
        // The listing shows what is left at the end; the creat check below also catches a file
        // that was made and then removed.
        EXPECT_TRUE(bbs.list("JOIN").empty()) << c.row;
        EXPECT_TRUE(r.calls("creat").empty()) << c.row;
        // Only the declined offer ends with a plain return. The other rows must go through
        // host_exit.
        EXPECT_EQ(traced(r, "host_exit()"), c.exits) << c.row << "\n" << trace_text(r);
        EXPECT_FALSE(r.outcome.hung_up) << c.row;
    }
}

TEST(JoinSend, Declined_ShowsNothingAfterQuestion)
{
    harness::temp_bbs bbs;
    harness::run_options o;
    o.input = "N";
    auto r = harness::run(joinsend_main, bbs, o, {"joinsend", "C:\\JOIN"});
    // Searches backwards for the last call, again passing over the "#" lines.
    auto last = std::find_if(r.trace.rbegin(), r.trace.rend(),
                             [](const std::string &line) { return line.rfind("#", 0) != 0; });
    ASSERT_NE(last, r.trace.rend());
    // With this as the last call, nothing can have been printed or opened after the answer.
    EXPECT_EQ(*last, "host_ask_yes_no(1) = 0") << trace_text(r);
    EXPECT_TRUE(r.calls("host_input").empty());
}

// With no usable join directory the list is still shown, but there is no
// place to leave a message, so none is offered.
TEST(JoinSend, NoJoinDirectory_ListsWithoutOffering)
{
    struct Case {
        const char *row;
        std::vector<std::string> args;
        std::string input;
        bool offered;
    };
    // The name of a message from node 4 to node 4 takes the directory and 10 more.
    std::string fits = "C:\\" + std::string(86, 'D');      // 99 and the NUL
    std::string long_name = "C:\\" + std::string(87, 'D'); // 100: no room for the NUL
    // At 103 characters this already exceeds the 98 that a directory may have, so it fails before
    // a file name is built.
    std::string too_long = "C:\\" + std::string(100, 'D');
    const Case cases[] = {
        {"no argument", {"joinsend"}, "\r", false}, // Enter after the usage message
        {"name would not fit", {"joinsend", long_name}, "", false},
        {"directory would not fit", {"joinsend", too_long}, "", false},
        {"longest that fits", {"joinsend", fits}, "N", true},
    };
    for (const auto &c : cases) {
        harness::temp_bbs bbs;
        bbs.write("PB/ONLINE.PRO", online_record("ANNA", "Files"));
        harness::run_options o;
        o.node = 1;
        o.nodes = 4;
        o.input = c.input;
        auto r = harness::run(joinsend_main, bbs, o, c.args);
        // The same list is expected in all four rows, because ONLINE.PRO is found without the join
        // directory.
        std::string list = caller_line(1, pad("ANNA", 26), pad("Files", 16)) + waiting_line(2) +
                           waiting_line(3) + waiting_line(4);
        EXPECT_EQ(node_list(r.printed), list) << c.row;
        EXPECT_EQ(r.printed.find(question) != std::string::npos, c.offered) << c.row;
        // The question must not be asked at all: printing nothing but still waiting for a key
        // would hold up the caller.
        EXPECT_EQ(r.calls("host_ask_yes_no").size(), c.offered ? 1u : 0u) << c.row;
        EXPECT_TRUE(r.calls("creat").empty()) << c.row;
    }
}

TEST(JoinSend, Usage_ShownBeforeScreenClears)
{
    harness::temp_bbs bbs;
    harness::run_options o;
    o.input = "\r";
    auto r = harness::run(joinsend_main, bbs, o, {"joinsend"});
    // The \t at the end of the text shows in the traced call but leaves no tab in the printed
    // output checked below.
    EXPECT_TRUE(traced(r, "host_printf(\"\\x0c\\n\\x01 Need Path For Join Files As An Argument "
                          "\\t\")"))
        << trace_text(r);
    // The form feed that starts the title screen follows directly on the usage message. The Enter
    // in the input is for the pause between them, without which the message would be wiped before
    // it could be read.
    EXPECT_EQ(r.printed.rfind("\x0c\n\x01 Need Path For Join Files As An Argument \x0c\n", 0), 0u)
        << r.printed;
    EXPECT_FALSE(r.outcome.hung_up);
}
