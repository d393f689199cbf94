// The node session's own work: its ONLINE.PRO record and activity file, the
// who's-online list, its settings, and `bbshost session` run on a pipe.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bbshost/session/node_session.h"
#include "bbshost/sysop/node_options.h"
#include "node/online.h"
#include "testkit/harness.h"
#include "testkit/shell.h"

namespace
{

// Builds one 64-byte ONLINE.PRO record: the name from byte 0, the info from byte 36, and NUL
// everywhere else. record("Carl", "Oslo") fills bytes 0-3 and 36-39. Each replace swaps in as many
// bytes as it takes out, so the length stays 64 as long as the info has at most 28 bytes. A name
// of more than 36 bytes would be overwritten from byte 36 on by the info.
std::string record(std::string_view name, std::string_view info)
{
    std::string r(64, '\0');
    r.replace(0, name.size(), name);
    r.replace(36, info.size(), info);
    return r;
}

// Expected files are compared byte for byte, so runs of NULs must be real bytes. A literal such as
// "\0\0" would turn into an empty string, because conversion from a char pointer stops at the
// first NUL.
std::string zeros(size_t n)
{
    return std::string(n, '\0');
}

} // namespace

// Each case gives the whole file before and after one write, so a stray change outside the node's
// 64 bytes fails as surely as a wrong record. Node n starts at byte (n - 1) * 64, and a file
// shorter than nodes * 64 is filled up with NULs to that size.
TEST(OnlineRecord, WritesOnlyItsPlace_GrowingToTheNodeCount)
{
    struct Case {
        const char *name;
        std::optional<std::string> before; // the file; nothing: missing
        int node, nodes;
        std::string caller, info;
        std::string after;
    };
    const std::string carl = record("Carl", "Oslo");
    const std::string dora = record("Dora", "Bergen");
    // Worked sizes: node 2 of 5 in a missing file gives 64 + 64 + 192 = 320 bytes. The ragged end
    // of 67 bytes grows by 61 to 128 for two nodes, but stays at 67 when one node needs only 64. A
    // name keeps at most 35 bytes of its 36 and an info 27 of its 28, which leaves the last byte
    // of both fields NUL. The "Ann\0junk" string passes its length, 8, or the bytes after the NUL
    // would never reach the function under test.
    const Case cases[] = {
        {"missing file", std::nullopt, 2, 5, "Anna Berg", "Local, pts/3",
         zeros(64) + record("Anna Berg", "Local, pts/3") + zeros(192)},
        {"one record, node 3 of 4", carl, 3, 4, "Bob", "x",
         carl + zeros(64) + record("Bob", "x") + zeros(64)},
        {"the last node", carl, 4, 4, "Bob", "x", carl + zeros(128) + record("Bob", "x")},
        {"longer than the node count", carl + dora + carl + dora, 2, 2, "Bob", "x",
         carl + record("Bob", "x") + carl + dora},
        {"a ragged end stays", carl + "abc", 1, 1, "Bob", "x", record("Bob", "x") + "abc"},
        {"a ragged end is filled up", carl + "abc", 1, 2, "Bob", "x",
         record("Bob", "x") + "abc" + zeros(61)},
        {"over-long name and info are cut before their NULs", std::nullopt, 1, 1,
         std::string(40, 'N'), std::string(30, 'i'),
         record(std::string(35, 'N'), std::string(27, 'i'))},
        {"a name stops at its NUL", std::nullopt, 1, 1, std::string("Ann\0junk", 8), "",
         record("Ann", "")},
    };
    for (const Case &c : cases) {
        // A new folder for each case: the cases that start with a missing file would otherwise
        // find the one left by the case before.
        harness::temp_bbs bbs;
        if (c.before)
            bbs.write("PB/ONLINE.PRO", *c.before);
        EXPECT_TRUE(node::write_online_record(bbs.native("PB/ONLINE.PRO"), c.node, c.nodes,
                                              c.caller, c.info))
            << c.name;
        // The case name is streamed into the message because the loop shares one line number among
        // the cases.
        EXPECT_EQ(bbs.read("PB/ONLINE.PRO"), c.after) << c.name;
    }
}

// Clearing node 2 of 3 must blank bytes 64-127 and leave the length at 192. The neighbours on both
// sides are filled in so that a write which starts too early or runs too long shows up.
TEST(OnlineRecord, ClearZeroesOnlyItsPlace)
{
    harness::temp_bbs bbs;
    std::string path = bbs.native("PB/ONLINE.PRO");
    bbs.write("PB/ONLINE.PRO", record("Carl", "a") + record("Anna", "b") + record("Bob", "c"));
    EXPECT_TRUE(node::clear_online_record(path, 2, 3));
    EXPECT_EQ(bbs.read("PB/ONLINE.PRO"), record("Carl", "a") + zeros(64) + record("Bob", "c"));
}

// Sessions logging on at one moment each grow the file; none may cut away
// the record another has just written.
TEST(OnlineRecord, SessionsLoggingOnTogether_KeepEveryRecord)
{
    // A lost record depends on how the processes happen to interleave, so one pass proves little.
    // The test repeats the race a hundred times, with a new folder in each round.
    for (int round = 0; round < 100; ++round) {
        harness::temp_bbs bbs;
        std::string path = bbs.native("PB/ONLINE.PRO");
        const int nodes = 8;
        std::vector<pid_t> children;
        for (int n = 1; n <= nodes; ++n) {
            // Real processes, not threads, so that the writers share nothing but the file, just as
            // separate node sessions do.
            pid_t pid = ::fork();
            // The child must end here. If it fell through, it would carry on with the loop and
            // fork children of its own. _exit skips the exit handlers and the stdio buffers copied
            // from the test runner, and the exit status carries the result back, since a failed
            // check inside a child would not reach the parent's report.
            if (pid == 0) {
                // each believes in a different node count, as a sysop may
                // have configured by mistake
                bool ok = node::write_online_record(path, n, n, "caller " + std::to_string(n), "");
                ::_exit(ok ? 0 : 1);
            }
            children.push_back(pid);
        }
        // Every writer must be finished before the file is read. WIFEXITED is tested first,
        // because WEXITSTATUS means something only for a process that ended by itself and not by a
        // signal.
        for (pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // All eight records in node order, 512 bytes. Writer 1 believes the file needs only 64
        // bytes, so if it finishes last it must still leave the other 448 alone.
        std::string want;
        for (int n = 1; n <= nodes; ++n)
            want += record("caller " + std::to_string(n), "");
        ASSERT_EQ(bbs.read("PB/ONLINE.PRO"), want) << "round " << round;
    }
}

// An activity file is 21 bytes: up to 20 of text, then NULs to the end. "At the main menu" has 16
// characters and gets 5 NULs; the 21 characters of "Twenty-one characters" lose their last one to
// make room for the closing NUL.
TEST(Activity, WrittenAsJoinviewWritesIt)
{
    struct Case {
        const char *text;
        std::string bytes;
    };
    const Case cases[] = {
        {"At the main menu", std::string("At the main menu") + zeros(5)},
        {"", zeros(21)},
        {"Twenty-one characters", std::string("Twenty-one character") + zeros(1)},
    };
    for (const Case &c : cases) {
        harness::temp_bbs bbs;
        // Starts from a longer file, 40 bytes of x, so a write that only overlaid the first 21
        // bytes would leave a tail and fail.
        bbs.write("PB/USERDOES.3", std::string(40, 'x'));
        ASSERT_TRUE(node::write_activity(bbs.native("PB/USERDOES.3"), c.text)) << c.text;
        EXPECT_EQ(bbs.read("PB/USERDOES.3"), c.bytes) << c.text;
        // Reading back gives the text without its padding, and cut to 20 characters where the
        // writer cut it.
        EXPECT_EQ(node::read_activity(bbs.native("PB/USERDOES.3")),
                  std::string(c.text).substr(0, 20))
            << c.text;
    }
}

TEST(WhoIsOnline, ReadsEveryNode_OnAsJoinsendDecides)
{
    harness::temp_bbs bbs;
    // Four full records and the four bytes of "Dora" make 260 bytes, while six nodes are asked
    // for: node 5 is cut short and node 6 has nothing. The names probe when a node counts as on: a
    // lone blank or a lone control byte does not, while a blank followed by text does.
    bbs.write("PB/ONLINE.PRO", record("Carl", "Oslo") + record(" ", "blank") +
                                   record(" Bo", "lead") + record("\x1f", "control") +
                                   std::string("Dora", 4));
    bbs.write("PB/USERDOES.1", std::string("Join: Who'd Log On") + zeros(3));
    // The file is there on purpose: node 2 is off, so its activity must come back empty even
    // though there is something to read.
    bbs.write("PB/USERDOES.2", "not read for a node without a caller");
    // The reader gets each activity path from this callback, so the test decides where the
    // USERDOES files lie.
    auto list = node::read_online(bbs.native("PB/ONLINE.PRO"), 6, [&](int n) {
        return bbs.native("PB/USERDOES." + std::to_string(n));
    });
    struct Case {
        int node;
        bool on;
        std::string name, info, activity;
    };
    const Case want[] = {
        {1, true, "Carl", "Oslo", "Join: Who'd Log On"},
        {2, false, " ", "blank", ""},
        {3, true, " Bo", "lead", ""},
        {4, false, "\x1f", "control", ""},
        {5, true, "Dora", "", ""}, // a record cut short by the end of the file
        {6, false, "", "", ""},    // beyond the end
    };
    // An ASSERT, because the loop below indexes both lists with the same i and must not run when
    // their lengths differ.
    ASSERT_EQ(list.size(), std::size(want));
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].node, want[i].node) << "node " << want[i].node;
        EXPECT_EQ(list[i].on, want[i].on) << "node " << want[i].node;
        EXPECT_EQ(list[i].name, want[i].name) << "node " << want[i].node;
        EXPECT_EQ(list[i].info, want[i].info) << "node " << want[i].node;
        EXPECT_EQ(list[i].activity, want[i].activity) << "node " << want[i].node;
    }
}

namespace
{

// A session whose screen is a file, on a plain (no colour) terminal.
struct screen_session {
    // The order of these members matters, since they are initialised as declared: the path needs
    // the folder, the descriptor needs the path, and the session is given the descriptor. Moving
    // one up would use another before it is set.
    harness::temp_bbs bbs;
    std::string screen_path = bbs.native("screen.txt");
    int fd = ::open(screen_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    bbshost::node_session session;

    explicit screen_session(int node, int nodes)
        : session(
              [&] {
                  node::node_run c;
                  c.node = static_cast<std::int16_t>(node);
                  c.nodes = static_cast<std::int16_t>(nodes);
                  c.drives.emplace_back('C', bbs.root());
                  c.ansi = false;
                  return c;
              }(),
              bbshost::session_settings{}, fd)
    {
    }
    ~screen_session() { ::close(fd); }
    // Reads the file by its name and not through fd, so looking at the screen does not move the
    // position at which the session writes next.
    std::string screen() const { return bbs.read("screen.txt").value_or(""); }
};

} // namespace

TEST(WhoIsOnline, ListsNamesInfoAndActivity_ControlBytesShownAsDots)
{
    screen_session s(2, 4);
    // Three records for four nodes: node 2 is all NULs and node 4 lies beyond the end, and both
    // must be listed as waiting. The name of node 3 holds an escape sequence that would clear a
    // terminal. Only its ESC byte becomes a dot, so "[2J" stays as harmless-looking text and the
    // columns keep their width.
    s.bbs.write("PB/ONLINE.PRO",
                record("Carl", "Oslo") + zeros(64) + record("Bad\x1b[2Jname\x03", "x\x07y"));
    s.bbs.write("PB/USERDOES.1", std::string("Join: Receives MSG") + zeros(3));
    s.bbs.write("PB/USERDOES.3", std::string("\x01\x1b") + zeros(19));
    s.session.whos_online();
    EXPECT_EQ(s.screen(),
              "\r\n\f\r\n   Who is on-line\r\n\r\n"
              "   Node  Caller                     From              Doing\r\n"
              "   01    Carl                       Oslo              Join: Receives MSG\r\n"
              "   02    Waiting for a call\r\n"
              "   03    Bad.[2Jname.               x.y               ..\r\n"
              "   04    Waiting for a call\r\n");
    // looking is what node 2 does now
    EXPECT_EQ(s.bbs.read("PB/USERDOES.2"), std::string("Looking who is on") + zeros(4));
}

// joinview writes what it shows as the node's activity; once the caller is
// back at the menu, who's online says so again.
TEST(WhoIsOnline, ActivityAfterANotice_IsTheMenuAgain)
{
    // Only the folder and the open screen file of this fixture are used. The session inside it has
    // default settings, so a second one is built below with its own.
    screen_session s(1, 2);
    s.bbs.write("JOIN/JOINED2.1", harness::name_field("Ann"));
    bbshost::session_settings settings;
    // No pause after the notice; with the default of 3 the test would have to wait or be given a
    // key.
    settings.pause = "0";
    // The node number is left at its default. The names JOINED2.1 and USERDOES.1 in this test
    // count on that being node 1.
    node::node_run c;
    c.nodes = 2;
    c.drives.emplace_back('C', s.bbs.root());
    c.ansi = false;
    bbshost::node_session session(c, settings, s.fd);
    session.show_menu("x");
    EXPECT_FALSE(s.bbs.exists("JOIN/JOINED2.1")); // joinview did show it
    EXPECT_EQ(node::read_activity(s.bbs.native("PB/USERDOES.1")), "At the main menu");
}

// Follows the settings the way the program takes them: config text is parsed, copied into the
// options, and then complete_commands turns what is still unset into full argument lists. The
// expected lists are the final arguments, program name first.
TEST(SessionSettings, CommandLinesFromKeys_DefaultsWhereUnset)
{
    using list = std::vector<std::string>;
    struct Case {
        const char *name;
        // A map hands its keys out in alphabetical order, so the lines of the config text come in
        // that order and not as written in the case.
        std::map<std::string, std::string> keys;
        list logon, logoff, view, send;
    };
    const Case cases[] = {
        {"nothing set",
         {},
         {"joinon", "C:\\JOIN\\"},
         {"joinoff", "C:\\JOIN\\"},
         {"joinview", "C:\\JOIN\\", "3", "MENU", "MENU"},
         {"joinsend", "C:\\JOIN\\"}},
        {"folder, pause and screens",
         {{"join-dir", "D:\\J"}, {"pause", "0"}, {"menu", "MAIN"}, {"rip-menu", "RIPMAIN"}},
         {"joinon", "D:\\J"},
         {"joinoff", "D:\\J"},
         {"joinview", "D:\\J", "0", "MAIN", "RIPMAIN"},
         {"joinsend", "D:\\J"}},
        {"no RIP screen: three arguments",
         {{"rip-menu", ""}},
         {"joinon", "C:\\JOIN\\"},
         {"joinoff", "C:\\JOIN\\"},
         {"joinview", "C:\\JOIN\\", "3", "MENU"},
         {"joinsend", "C:\\JOIN\\"}},
        {"whole command lines, the alias as second argument",
         {{"logon", "  joinon  C:\\JOIN\\ ALIAS "},
          {"send", "joinsend\tC:\\JOIN\\ ALIAS"},
          {"view", "joinview C:\\JOIN\\ 5 OTHER"},
          {"logoff", "/opt/bbs/myoff X"}},
         {"joinon", "C:\\JOIN\\", "ALIAS"},
         {"/opt/bbs/myoff", "X"},
         {"joinview", "C:\\JOIN\\", "5", "OTHER"},
         {"joinsend", "C:\\JOIN\\", "ALIAS"}},
    };
    for (const Case &c : cases) {
        std::string text = "[session]\n";
        for (auto &[key, value] : c.keys)
            text += key + " = " + value + "\n";
        bbshost::node_options o;
        bbshost::complete_from_config(o, bbshost::parse_config_text(text, "bbshost.conf"));
        // Works on a copy, since complete_commands fills in the object it is given.
        bbshost::session_settings s = o.session;
        bbshost::complete_commands(s);
        EXPECT_EQ(s.logon, c.logon) << c.name;
        EXPECT_EQ(s.logoff, c.logoff) << c.name;
        EXPECT_EQ(s.view, c.view) << c.name;
        EXPECT_EQ(s.send, c.send) << c.name;
    }
}

// ------------------------------------------------- bbshost session on a pipe

namespace
{

// The tests below run the built program as a process of its own. Its folder is compiled in through
// JOIN_BIN_DIR, so they do not depend on the directory they are started from.
std::string bbshost_bin()
{
    return std::string(JOIN_BIN_DIR) + "/bbshost";
}

using sh::lines_of;

// The drive is ".", so a command must first change into the temporary folder. The text ends inside
// [session], which lets a test append further session keys, as KeysTypedAhead does. The pause of 1
// keeps joinview's wait short and turns up as its "1" argument in the traces.
const char conf[] = "[bbs]\nnodes = 3\ndrive = C=.\n[session]\npause = 1\n";

} // namespace

// A session's notes go to its log: a caller whose input ends hung up.
TEST(SessionCommand, NotesGoToTheLog)
{
    harness::temp_bbs bbs;
    bbs.write("bbshost.conf", conf);
    std::string log = bbs.native("notes.log");
    // printf '' gives a pipe that is at its end from the start, so the session hits the hang-up at
    // its first read. Standard error is joined in because the same note is looked for in the
    // output as well as in the log.
    auto r = sh::run("cd " + bbs.root() + " && printf '' | " + bbshost_bin() +
                     " session --node 2 --user 'Anna Berg' --log " + log + " 2>&1");
    EXPECT_EQ(r.code, 0) << r.out;
    std::string notes = bbs.read("notes.log").value_or("");
    EXPECT_NE(notes.find(" node 2: the caller hung up\n"), std::string::npos) << notes;
    EXPECT_NE(r.out.find("bbshost session: the caller hung up\n"), std::string::npos) << r.out;
}

// The caller picks good-bye, or the input ends at the menu: either way the
// log-off event runs and the record is cleared.
TEST(SessionCommand, LogsOff_OnGoodbyeAndWhenInputEnds)
{
    struct Case {
        const char *name;
        // These are formats for the shell's printf, not raw bytes: "\\004" reaches it as a
        // backslash and three digits, and printf turns that into the single byte 4.
        const char *keys;
        bool good_bye_shown;
    };
    const Case cases[] = {
        {"good-bye", "g", true},
        {"^D", "\\004", true},
        {"input ends", "", false},
    };
    for (const Case &c : cases) {
        harness::temp_bbs bbs;
        bbs.write("bbshost.conf", conf);
        bbs.write("PB/ONLINE.PRO", record("Carl", "Oslo"));
        // A notice left from node 3 for node 2. In the JOIN folder the first number is the sending
        // node and the extension the receiving one; joinon of node 2 must remove what waits for
        // it.
        bbs.write("JOIN/JOINED3.2", harness::name_field("Old"));
        std::string trace = bbs.native("trace.txt");
        auto r = sh::run("cd " + bbs.root() + " && printf '" + c.keys + "' | " + bbshost_bin() +
                         " session --node 2 --user 'Anna Berg' --trace " + trace);
        EXPECT_EQ(r.code, 0) << c.name << "\n" << r.out;
        EXPECT_EQ(lines_of(trace, "# run"),
                  (std::vector<std::string>{
                      "# run \"joinon\" \"C:\\\\JOIN\\\\\" node 2 of 3",
                      "# run \"joinview\" \"C:\\\\JOIN\\\\\" \"1\" \"MENU\" \"MENU\" node 2 of 3",
                      "# run \"joinoff\" \"C:\\\\JOIN\\\\\" node 2 of 3"}))
            << c.name;
        // Exactly one call of menu function 9 in each case, so a caller who hangs up is logged off
        // once, the same as one who says good-bye.
        EXPECT_EQ(lines_of(trace, "host_menu_function"),
                  (std::vector<std::string>{"host_menu_function(9, \"\")"}))
            << c.name;
        // joinon cleared the inbox; joinoff announced the leaving
        EXPECT_EQ(bbs.list("JOIN"), (std::vector<std::string>{"LOGOFF2.1", "LOGOFF2.3"})) << c.name;
        EXPECT_EQ(bbs.read("JOIN/LOGOFF2.1"), harness::name_field("Anna Berg")) << c.name;
        // Node 1 is untouched, and the file has grown from 64 to 192 bytes for three nodes, with
        // the place of node 2 blank again.
        EXPECT_EQ(bbs.read("PB/ONLINE.PRO"), record("Carl", "Oslo") + zeros(128)) << c.name;
        EXPECT_FALSE(bbs.exists("PB/USERDOES.2")) << c.name;
        EXPECT_EQ(r.out.find("Good-bye, ") != std::string::npos, c.good_bye_shown) << c.name << "\n"
                                                                                   << r.out;
        if (c.good_bye_shown) {
            EXPECT_TRUE(r.out.ends_with("Thanks for calling!\x1b[0m\r\n\r\n")) << c.name;
        }
    }
}

// At the menu a key that means nothing is not taken as a choice: it runs no
// joinview. Enter shows the menu again, once however many were typed ahead.
TEST(SessionCommand, MenuKeys_MeaninglessIgnoredEntersCountOnce)
{
    struct Case {
        const char *name;
        std::string keys;
        size_t joinview_runs;
    };
    // joinview runs once for the first menu and once more for each redraw. Five Enters in a row
    // are taken together, 1 + 1 = 2. In "\rz\r" the z stands between the two Enters, so they count
    // separately, 1 + 2 = 3. All cases end in G, which also shows that the choice works in upper
    // case.
    const Case cases[] = {
        {"2000 z then good-bye", std::string(2000, 'z') + "G", 1},
        {"five Enters typed ahead", "\r\r\r\r\rG", 2},
        {"Enter, z, Enter", "\rz\rG", 3},
    };
    for (const Case &c : cases) {
        harness::temp_bbs bbs;
        bbs.write("bbshost.conf", conf);
        // The keys go through a file, so raw carriage returns and 2000 characters need no quoting
        // on the command line.
        bbs.write("keys", c.keys);
        std::string trace = bbs.native("trace.txt");
        auto r = sh::run("cd " + bbs.root() + " && " + bbshost_bin() +
                         " session --node 2 --user Ann --trace " + trace + " < keys");
        EXPECT_EQ(r.code, 0) << c.name;
        EXPECT_EQ(lines_of(trace, "# run \"joinview\"").size(), c.joinview_runs) << c.name;
        EXPECT_NE(r.out.find("Good-bye, "), std::string::npos) << c.name;
    }
}

// A name already on at another node is refused at the name prompt, in any
// case, with the reason; the caller gives another.
TEST(SessionCommand, NameOnAnotherNode_IsRefusedAtThePrompt)
{
    harness::temp_bbs bbs;
    bbs.write("bbshost.conf", conf);
    bbs.write("PB/ONLINE.PRO", record("Carl Jensen", "Oslo"));
    // The first name differs from the record only in case. After the refusal the same prompt takes
    // "Dora", and g then leaves from the menu.
    auto r = sh::run("cd " + bbs.root() + " && printf 'carl jensen\\rDora\\rg' | " + bbshost_bin() +
                     " session --node 2");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("carl jensen is on node 1 already; give another name."), std::string::npos)
        << r.out;
    // The log-off notice carries the name the session really ran under, so this shows that the
    // second answer was taken.
    EXPECT_EQ(bbs.read("JOIN/LOGOFF2.1"), harness::name_field("Dora"));
}

TEST(SessionCommand, AsksTheName_WhenNotGiven)
{
    harness::temp_bbs bbs;
    bbs.write("bbshost.conf", conf);
    // Three answers: blanks only, nothing at all, and then a name. The first two are not accepted.
    // In the third the backspace removes the X and the blank at the end is trimmed, which leaves
    // "Dora Y".
    auto r = sh::run("cd " + bbs.root() + " && printf '  \\r\\rDora X\\bY \\rg' | " +
                     bbshost_bin() + " session --node 3");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("What is your name?"), std::string::npos) << r.out;
    EXPECT_EQ(bbs.read("JOIN/LOGOFF3.1"), harness::name_field("Dora Y"));
    // leaving at the name prompt is no log-on at all
    harness::temp_bbs empty;
    empty.write("bbshost.conf", conf);
    // The input ends in the middle of the name, with no Enter. That still counts as an orderly
    // end, code 0, and must leave no notice and no record behind.
    r = sh::run("cd " + empty.root() + " && printf 'Dor' | " + bbshost_bin() + " session --node 3");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(empty.list("JOIN").empty());
    EXPECT_FALSE(empty.exists("PB/ONLINE.PRO"));
    // the shell's prompt comes back on its own line, in its own colour
    EXPECT_TRUE(r.out.ends_with("Dor\x1b[0m\r\n")) << r.out;
}

// The sysop's menu screen, found whatever the case of its name, is the
// menu: the session's own short menu is not shown under it.
TEST(SessionCommand, LowerCaseMenuScreen_IsShownOnce)
{
    harness::temp_bbs bbs;
    bbs.write("bbshost.conf", conf);
    bbs.write("PB/TEXT/menu.ans", "THE SYSOP'S MENU\r\n");
    auto r = sh::run("cd " + bbs.root() + " && printf 'g' | " + bbshost_bin() +
                     " session --node 1 --user Dora");
    ASSERT_EQ(r.code, 0) << r.out;
    // Looks for the screen a second time from one character past the first find, so that a menu
    // shown twice fails.
    size_t menu = r.out.find("THE SYSOP'S MENU");
    EXPECT_NE(menu, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("THE SYSOP'S MENU", menu + 1), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Your choice"), std::string::npos) << r.out;
}

// Keys belong to the node, not to one plug-in run: what the caller typed
// ahead, while a plug-in ran or during joinview's timed pause, reaches the
// next reader in order.
TEST(SessionCommand, KeysTypedAhead_ReachTheNextReader)
{
    struct Case {
        const char *what;
        const char *keys;
        bool notice; // a log-on notice waits, shown with joinview's pause
    };
    // In "snwxg" the s starts sending, the n answers that plug-in's yes/no question, and w asks
    // who is on; the session itself must get the w although the plug-in was reading just before.
    // In "wxg" the w arrives while joinview is pausing and must not be swallowed as the key that
    // ends the pause.
    const Case cases[] = {
        {"S, no, W at once", "snwxg", false},
        {"W typed during the timed pause", "wxg", true},
    };
    for (const Case &c : cases) {
        harness::temp_bbs bbs;
        // pause = 1; the log-on event must not clear the notice away first
        bbs.write("bbshost.conf", std::string(conf) + "logon = /bin/true\n");
        if (c.notice)
            bbs.write("JOIN/JOINED2.1", harness::name_field("Ann"));
        auto r = sh::run("cd " + bbs.root() + " && printf '" + c.keys + "' | " + bbshost_bin() +
                         " session --node 1 --user Dora");
        ASSERT_EQ(r.code, 0) << c.what << ": " << r.out;
        if (c.notice)
            EXPECT_NE(r.out.find("Joined You On This Bbs On Node"), std::string::npos) << c.what;
        else
            EXPECT_NE(r.out.find("[Y/n] No"), std::string::npos) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find("Node  Caller"), std::string::npos) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find("Good-bye, "), std::string::npos) << c.what << ": " << r.out;
    }
}

TEST(SessionCommand, CommandLinesFromTheConfigFile)
{
    harness::temp_bbs bbs;
    // Only view and logon are set, so the log-off event stays at its default. The view line names
    // no RIP screen and asks for OTHER, which does not exist here.
    bbs.write("bbshost.conf",
              "[bbs]\nnodes = 2\ndrive = C=.\n[session]\n"
              "view = joinview C:\\JOIN\\ 1 OTHER\nlogon = joinon C:\\JOIN\\ ALIAS\n");
    std::string trace = bbs.native("trace.txt");
    auto r = sh::run("cd " + bbs.root() + " && printf g | " + bbshost_bin() +
                     " session --node 1 --user Anna --alias Nan --trace " + trace);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(lines_of(trace, "host_show_file"),
              (std::vector<std::string>{"host_show_file(\"OTHER\", \"\") = missing"}));
    EXPECT_EQ(bbs.read("JOIN/JOINED1.2"), std::nullopt); // withdrawn by joinoff
    // The default joinoff line has no ALIAS argument, so the notice carries the user name Anna and
    // not Nan.
    EXPECT_EQ(bbs.read("JOIN/LOGOFF1.2"), harness::name_field("Anna"));
    // with the screen missing, the session shows its own menu
    EXPECT_NE(r.out.find("Send a message to another node"), std::string::npos) << r.out;
}

TEST(SessionCommand, RefusesBadSetup)
{
    struct Case {
        const char *name;
        // Within this test c.conf is the config of the case. The shared conf text above is not
        // used, as several cases need a broken or empty file.
        const char *conf;
        const char *options;
        const char *message;
    };
    const Case cases[] = {
        {"node beyond the count", "[bbs]\nnodes = 3\n", "--node 4",
         "bbshost session: node 4 is not one of the 3 nodes (--nodes)\n"},
        {"unknown session key", "[bbs]\nnodes = 3\n[session]\npuase = 3\n", "--node 1",
         "bbshost session: bbshost.conf:4: unknown key 'puase' in [session]\n"},
        {"option without value", "", "--node 1 --pause",
         "bbshost session: --pause needs a value\n"},
        {"scripted keys", "", "--node 1 --input g",
         "bbshost session: --input is for run: a session reads the caller's keys\n"},
        {"unwritable trace", "", "--node 1 --trace /nonexistent/trace",
         "bbshost session: --trace: cannot write /nonexistent/trace: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        harness::temp_bbs bbs;
        bbs.write("bbshost.conf", c.conf);
        // Input comes from /dev/null, so a session that started by mistake would find its input at
        // an end instead of waiting for keys.
        auto r = sh::run("cd " + bbs.root() + " && " + bbshost_bin() + " session --user A " +
                         c.options + " </dev/null");
        // Code 2 stands for a setup that is refused. The join folder that cannot be written,
        // tested further down, ends with 1 instead.
        EXPECT_EQ(r.code, 2) << c.name;
        EXPECT_EQ(r.out, c.message) << c.name;
        // The refusal has to come before the log-on: no record may have been written by then.
        EXPECT_FALSE(bbs.exists("PB/ONLINE.PRO")) << c.name;
    }
}

// A menu item whose plug-in calls menu function 9 logs the caller off, as
// the host does: the log-off event follows at once, no menu in between.
TEST(SessionCommand, MenuFunction9_LogsTheCallerOff)
{
    harness::temp_bbs bbs;
    // The send item is made to run joinoff, a plug-in that calls menu function 9, so pressing s
    // stands for any item that ends the call.
    bbs.write("bbshost.conf", "[bbs]\nnodes = 2\ndrive = C=.\n[session]\npause = 1\n"
                              "send = joinoff C:\\JOIN\\\n");
    std::string trace = bbs.native("trace.txt");
    auto r = sh::run("cd " + bbs.root() + " && printf sg | " + bbshost_bin() +
                     " session --node 1 --user Anna --trace " + trace);
    ASSERT_EQ(r.code, 0) << r.out;
    // joinoff appears twice: first as the menu item, then as the log-off event. A second joinview
    // between them would mean that the menu had come back and taken the g.
    EXPECT_EQ(lines_of(trace, "# run"),
              (std::vector<std::string>{
                  "# run \"joinon\" \"C:\\\\JOIN\\\\\" node 1 of 2",
                  "# run \"joinview\" \"C:\\\\JOIN\\\\\" \"1\" \"MENU\" \"MENU\" node 1 of 2",
                  "# run \"joinoff\" \"C:\\\\JOIN\\\\\" node 1 of 2",
                  "# run \"joinoff\" \"C:\\\\JOIN\\\\\" node 1 of 2"}));
    EXPECT_EQ(bbs.read("PB/ONLINE.PRO"), zeros(128));
}

// A join folder this account cannot write is named when the session
// starts, before any caller is asked for a name.
TEST(SessionCommand, UnwritableJoinFolder_IsNamedAtTheStart)
{
    harness::temp_bbs bbs;
    bbs.write("bbshost.conf", conf);
    // root writes everywhere: the session then runs as nobody, who can
    // write the system folder but not the join folder
    bool as_nobody = ::geteuid() == 0;
    ::chmod(bbs.root().c_str(), 0755);
    ::chmod(bbs.native("PB").c_str(), as_nobody ? 0777 : 0755);
    ::chmod(bbs.native("JOIN").c_str(), 0555);
    // Permission bits do not stop root, so the program is started through setpriv with the ids
    // 65534 and without extra groups, which could otherwise still grant access.
    std::string run_as = as_nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    // The input holds a name and a good-bye, so a session that did start would ask its question
    // and finish. The folder gets its write permission back straight after the run, since an
    // ordinary account cannot remove files from a folder it may not write.
    auto r = sh::run("cd " + bbs.root() + " && printf 'Dora\\rg' | " + run_as + bbshost_bin() +
                     " session --node 2");
    ::chmod(bbs.native("JOIN").c_str(), 0755);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("cannot write the join folder C:\\JOIN\\"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("What is your name"), std::string::npos) << r.out;
}
