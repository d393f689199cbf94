// Drop files: bbshost run takes the caller and the node from a DOOR32.SYS or
// a DOOR.SYS as BBS packages write them, and refuses one it cannot use
// before any plug-in runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bbshost/sysop/dropfile.h"
#include "bbshost/sysop/node_options.h"
#include "testkit/bbshost_process.h"
#include "testkit/harness.h"

namespace
{

// Returns a sample's bytes unchanged: binary mode keeps CR LF ends and CP437 bytes as they are on
// disk, and the cases depend on both. A file that cannot be opened gives an empty string, not an
// error, so a wrong name shows up later as a failed parse or comparison.
std::string fixture(const std::string &name)
{
    std::ifstream in(std::string(JOIN_FIXTURES_DIR) + "/dropfiles/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Lines joined with an end of line, the last one too unless final is false.
std::string lines(const std::vector<std::string> &text, const char *eol = "\n", bool final = true)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        // The last line gets its end of line only when final is true: {"a", "b"} with "\r\n" and
        // false gives "a\r\nb". An empty list gives an empty string.
        if (i + 1 < text.size() || final)
            out += eol;
    }
    return out;
}

std::vector<std::string> door32(const std::string &comm, const std::string &handle,
                                const std::string &time_left, const std::string &emulation,
                                const std::string &alias = "Bob the Builder")
{
    return {comm,  handle, "115200",  "Mystic BBS 1.12", "7", "Robert Builder",
            alias, "20",   time_left, emulation,         "3"};
}

// The first 31 lines of the 52-line sample with line 20 (graphics) replaced.
std::vector<std::string> door_sys_31(const std::string &graphics)
{
    std::vector<std::string> all;
    std::istringstream in(fixture("door-31-lines-serial.sys"));
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    all.resize(31);
    all[19] = graphics;
    return all;
}

// What run_with gathers from its three runs of bbshost. The names and node come from the files
// joinon leaves, the two flags from joinview's trace, and errors collects each run that did not
// exit with 0, so an empty string means all three succeeded.
struct seen {
    std::string user, alias;
    int node = 0;
    bool rip = false, ansi = false;
    std::string errors;
};

// Cuts a fixed-width name field at its first NUL. A name that fills the field has no NUL; find
// then gives npos and substr returns the whole string, which is how the alias of 36 letters comes
// back uncut.
std::string trimmed_name(const std::string &field)
{
    return field.substr(0, field.find('\0'));
}

// What the plug-ins see: joinon leaves the caller's name (or alias, with a
// second argument) in JOINED<node>.<n>; joinview's trace tells RIP and ANSI.
seen run_with(const harness::temp_bbs &bbs, const std::string &dropfile_arg,
              const std::vector<std::pair<int, int>> &fds)
{
    seen s;
    // Arguments common to the three runs. /dev/null as the configuration keeps the machine's own
    // settings out, the drive option makes C:\JOIN the temporary BBS's JOIN folder, and nine nodes
    // leave room for the node numbers the cases use.
    std::vector<std::string> common = {"run",     "--dropfile",      dropfile_arg, "--nodes",  "9",
                                       "--drive", "C=" + bbs.root(), "--config",   "/dev/null"};
    // Starts one bbshost process with the common arguments and the given tail. A failed run is
    // noted in s.errors instead of ending the test, so the later runs still happen and the case
    // reports their results together.
    auto run = [&](std::vector<std::string> tail) {
        process::invocation p;
        p.args = common;
        p.args.insert(p.args.end(), tail.begin(), tail.end());
        p.fds = fds;
        process::result r = process::run(p);
        if (r.exit_code != 0)
            s.errors += "exit " + std::to_string(r.exit_code) + ": " + r.err;
    };
    // Takes the name out of the JOINED file just written, then empties JOIN. Without the emptying,
    // the alias run could find the file of the run before it and report the real name again. The
    // bytes are read before the files are removed.
    auto first_join_file = [&]() -> std::string {
        for (auto &name : bbs.list("JOIN"))
            if (name.rfind("JOINED", 0) == 0) {
                // Skips the six letters of "JOINED" and lets atoi stop at the dot: "JOINED3.1"
                // leaves "3.1", which gives node 3.
                s.node = std::atoi(name.c_str() + 6);
                std::string bytes = bbs.read("JOIN/" + name).value_or("");
                for (auto &n : bbs.list("JOIN"))
                    std::filesystem::remove(bbs.native("JOIN/" + n));
                return trimmed_name(bytes);
            }
        // No name field would hold this text, so a run that left no file fails the comparison with
        // a message that says why.
        return "<none>";
    };
    run({"--", "joinon", "C:\\JOIN"});
    s.user = first_join_file();
    run({"--", "joinon", "C:\\JOIN", "alias"});
    s.alias = first_join_file();

    std::string trace = bbs.native("trace.txt");
    run({"--trace", trace, "--", "joinview", "C:\\JOIN", "0", "MENU", "MENU"});
    std::string lines = bbs.read("trace.txt").value_or("");
    // Both flags are read from calls logged in the trace: RIP from the answer of host_rip_active,
    // ANSI from MENU.ANS appearing at the end of a quoted name. A missing trace reads as an empty
    // string and leaves both false.
    s.rip = lines.find("host_rip_active() = 1") != std::string::npos;
    s.ansi = lines.find("MENU.ANS\"") != std::string::npos;
    std::filesystem::remove(trace);
    return s;
}

// Runs bbshost as a real process on each drop file and compares what the plug-ins were told. This
// covers the whole way from the file's bytes to the host's answers, where NamesTheBadLine calls
// the parser directly.
TEST(DropFile, GivesCallerAndNode_AsPackagesWriteThem)
{
    struct Case {
        const char *what;
        std::string on_disk;  // the name the package wrote
        std::string argument; // what --dropfile says (empty: the same)
        std::string bytes;
        int socket_at; // a socket is handed to bbshost at this descriptor; 0: none
        std::string user, alias;
        int node;
        bool rip, ansi;
    };
    const std::vector<Case> cases = {
        {"DOOR32.SYS sample: telnet, socket handle 8", "DOOR32.SYS", "",
         fixture("door32-telnet-handle8.sys"), 8, "Test Player", "TestUser", 1, false, true},
        {"DOOR32.SYS with CR LF line ends", "DOOR32.SYS", "",
         lines(door32("0", "0", "60", "1"), "\r\n"), 0, "Robert Builder", "Bob the Builder", 3,
         false, true},
        {"DOOR32.SYS without a final newline", "DOOR32.SYS", "",
         lines(door32("0", "0", "60", "1"), "\n", false), 0, "Robert Builder", "Bob the Builder", 3,
         false, true},
        {"door32.sys in lower case, named in upper case", "door32.sys", "DOOR32.SYS",
         lines(door32("0", "-1", "60", "1")), 0, "Robert Builder", "Bob the Builder", 3, false,
         true},
        {"seconds on line 9", "DOOR32.SYS", "", lines(door32("0", "0", "5400", "1")), 0,
         "Robert Builder", "Bob the Builder", 3, false, true},
        {"handle -1 for stdio", "DOOR32.SYS", "", lines(door32("2", "-1", "60", "1")), 0,
         "Robert Builder", "Bob the Builder", 3, false, true},
        {"comm type 0 with a real socket on line 2", "DOOR32.SYS", "",
         lines(door32("0", "9", "60", "1")), 9, "Robert Builder", "Bob the Builder", 3, false,
         true},
        {"emulation 3: RIP", "DOOR32.SYS", "", lines(door32("0", "0", "60", "3")), 0,
         "Robert Builder", "Bob the Builder", 3, true, true},
        {"emulation 0: ASCII", "DOOR32.SYS", "", lines(door32("0", "0", "60", "0")), 0,
         "Robert Builder", "Bob the Builder", 3, false, false},
        {"no alias: the real name stands in", "DOOR32.SYS", "",
         lines(door32("0", "0", "60", "1", "")), 0, "Robert Builder", "Robert Builder", 3, false,
         true},
        {"DOOR.SYS sample, 52 lines, local", "DOOR.SYS", "", fixture("door-52-lines-local.sys"), 0,
         "CORPORAL CLEGG", "Corporal Clegg", 2, false, true},
        {"DOOR.SYS sample, 31 lines, no alias", "DOOR.SYS", "", fixture("door-31-lines-serial.sys"),
         0, "Frank Boyd", "Frank Boyd", 1, false, true},
        {"DOOR.SYS with RIP on line 20", "DOOR.SYS", "", lines(door_sys_31("RIP")), 0, "Frank Boyd",
         "Frank Boyd", 1, true, true},
        {"door.sys, CR LF, no final newline, NG", "door.sys", "",
         lines(door_sys_31("NG"), "\r\n", false), 0, "Frank Boyd", "Frank Boyd", 1, false, false},
        {"ENiGMA DOOR32.SYS: 2 | -1, CR LF", "DOOR32.SYS", "", fixture("enigma-door32.sys"), 0,
         "Robert Builder", "Bob", 1, false, true},
        {"ENiGMA DOOR32.SYS: a CP437 name stays CP437", "DOOR32.SYS", "",
         fixture("enigma-door32-cp437-name.sys"), 0, "Zo\x89 \x8fngstr\x94m", "Zed", 1, false,
         true},
        {"ENiGMA DOOR.SYS: 52 lines, COM1:", "DOOR.SYS", "", fixture("enigma-DOOR.SYS"), 0,
         "Robert Builder", "Bob", 1, false, true},
        {"WWIV DOOR32.SYS: 0 | 4, LF, seconds on line 9", "DOOR32.SYS", "",
         fixture("wwiv-door32.sys"), 4, "Robert Builder", "BOB", 1, false, true},
        {"WWIV door.sys: COM1 without a colon", "door.sys", "", fixture("wwiv-door.sys"), 0,
         "Robert Builder", "BOB", 1, false, true},
        {"DORINFO1.DEF: first and last name, ANSI", "DORINFO1.DEF", "", fixture("DORINFO1.DEF"), 0,
         "ROBERT BUILDER", "ROBERT BUILDER", 1, false, true},
        {"dorinfo3.def: the node from the name, plain", "dorinfo3.def", "",
         lines({"BBS", "A", "B", "COM0", "0 BAUD,N,8,1", "0", "ANNA", "", "Oslo", "0", "10", "60"}),
         0, "ANNA", "ANNA", 3, false, false},
        {"DOOR32.SYS real name of 40 characters: cut to the field", "DOOR32.SYS", "",
         lines(door32("0", "0", "60", "1", std::string(40, 'b'))), 0, "Robert Builder",
         std::string(36, 'b'), 3, false, true},
    };
    for (const auto &c : cases) {
        // A new BBS for each case, so no drop file, join file or trace of an earlier case can be
        // found by a later one.
        harness::temp_bbs bbs;
        // The menu exists in three forms, so the form joinview opens depends on the caller's
        // emulation and not on which files happen to be there.
        bbs.write("PB/TEXT/MENU.ANS", "ansi menu");
        bbs.write("PB/TEXT/MENU.ASC", "ascii menu");
        bbs.write("PB/TEXT/MENU.RIP", "!|*");
        bbs.write(c.on_disk, c.bytes);
        std::vector<std::pair<int, int>> fds;
        int pair[2] = {-1, -1};
        if (c.socket_at) {
            // The child needs a real socket at the number its drop file names. pair[1] is placed
            // there, and pair[0] stays open here until the run is over, so the door's socket still
            // has a peer and does not read as closed.
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
            fds.emplace_back(pair[1], c.socket_at);
        }
        // An empty argument means the file is named as it was written. The case with both names
        // set writes door32.sys and asks for DOOR32.SYS, which on Linux works only if bbshost
        // looks the name up in any case.
        seen s = run_with(bbs, bbs.native(c.argument.empty() ? c.on_disk : c.argument), fds);
        if (c.socket_at) {
            ::close(pair[0]);
            ::close(pair[1]);
        }
        EXPECT_EQ(s.errors, "") << c.what;
        EXPECT_EQ(s.user, c.user) << c.what;
        EXPECT_EQ(s.alias, c.alias) << c.what;
        EXPECT_EQ(s.node, c.node) << c.what;
        EXPECT_EQ(s.rip, c.rip) << c.what;
        EXPECT_EQ(s.ansi, c.ansi) << c.what;
    }
}

TEST(DropFile, RefusesFile_BeforeAnyPluginRuns)
{
    harness::temp_bbs bbs;
    std::vector<std::string> cut = door32("0", "0", "60", "1");
    cut.resize(8);
    bbs.write("DOOR32.SYS", lines(cut));
    std::string trace = bbs.native("trace.txt");
    process::invocation p;
    p.args = {"run",
              "--dropfile",
              bbs.native("DOOR32.SYS"),
              "--config",
              "/dev/null",
              "--drive",
              "C=" + bbs.root(),
              "--trace",
              trace,
              "--",
              "joinon",
              "C:\\JOIN"};
    process::result r = process::run(p);
    // The refusal has three visible signs: exit code 2 with the bad line on stderr, a trace with
    // nothing in it, and an untouched JOIN folder. The last two are what show that joinon was
    // never started.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("DOOR32.SYS line 9 (time left) is missing"), std::string::npos) << r.err;
    EXPECT_EQ(bbs.read("trace.txt").value_or(""), ""); // no plug-in started
    EXPECT_TRUE(bbs.list("JOIN").empty());
}

// Feeds bad files straight to the parser and then to the choice of channel, without starting a
// process. Faults in the text come from the first step. A handle that is well written but unusable
// is found only in the second, which looks at the descriptor itself.
TEST(DropFile, NamesTheBadLine)
{
    // An ordinary file that is really open gives a descriptor number that passes the check for
    // being open and fails the one for being a socket. The number differs from run to run, so it
    // is put into both the drop file and the expected message.
    int file_fd = ::open(JOIN_FIXTURES_DIR "/dropfiles/README.md", O_RDONLY);
    ASSERT_GE(file_fd, 0);
    std::string file_handle = std::to_string(file_fd);
    std::vector<std::string> short_door = door_sys_31("GR");
    short_door.resize(25);

    struct Case {
        const char *what;
        std::string name, bytes, message;
    };
    // Each message is the part that must appear, not the full text. In the CP437 case the literal
    // is split after \x9b because a hex escape takes every hex digit that follows; written in one
    // piece, the "31" would become part of the escape.
    const std::vector<Case> cases = {
        {"cut after line 8", "DOOR32.SYS", lines({"0", "0", "9600", "BBS", "1", "A B", "AB", "10"}),
         "DOOR32.SYS: DOOR32.SYS line 9 (time left) is missing: the file ends after line 8"},
        {"comm type 3", "DOOR32.SYS", lines(door32("3", "0", "60", "1")),
         "DOOR32.SYS line 1 (comm type) must be a whole number from 0 to 2, not '3'"},
        {"handle is a file", "DOOR32.SYS", lines(door32("2", file_handle, "60", "1")),
         "DOOR32.SYS line 2 (comm or socket handle) " + file_handle + " is not a socket"},
        {"handle not open", "DOOR32.SYS", lines(door32("2", "999", "60", "1")),
         "DOOR32.SYS line 2 (comm or socket handle) 999 is not open"},
        {"emulation 7", "DOOR32.SYS", lines(door32("0", "0", "60", "7")),
         "line 10 (emulation) must be a whole number from 0 to 4, not '7'"},
        {"node 0", "DOOR32.SYS",
         lines({"0", "0", "9600", "BBS", "1", "A B", "AB", "10", "60", "1", "0"}),
         "line 11 (node number) must be a whole number from 1 to 32767, not '0'"},
        {"DOOR.SYS port", "DOOR.SYS", lines({"LPT1", "0"}),
         "DOOR.SYS line 1 (COM port) must be COM0: to COM99:, not 'LPT1'"},
        {"DOOR.SYS graphics", "DOOR.SYS", lines(door_sys_31("VT")),
         "DOOR.SYS line 20 (graphics) must be GR, NG, 7E or RIP, not 'VT'"},
        {"DOOR.SYS of 25 lines", "DOOR.SYS", lines(short_door),
         "DOOR.SYS line 26 (one of the 31 every DOOR.SYS has) is missing"},
        {"empty file", "door32.sys", "", "line 1 (comm type) is missing"},
        {"DOOR.SYS on COM100:", "DOOR.SYS", lines(door_sys_31("GR")).replace(0, 4, "COM100:"),
         "line 1 (COM port) must be COM0: to COM99:, not 'COM100:'"},
        {"a limit in its message", "DOOR32.SYS", lines({"0", "0", "x"}),
         "line 3 (baud rate) must be a whole number from 0 to 2147483647, not 'x"},
        {"DORINFO1.DEF cut after the name", "DORINFO1.DEF",
         lines({"BBS", "A", "B", "COM1", "38400 BAUD,N,8,1", "0", "ANNA", "BERG"}),
         "DORINFO1.DEF: DORINFO1.DEF line 10 (graphics) is missing"},
        {"DORINFO1.DEF on LPT1", "DORINFO1.DEF", lines({"BBS", "A", "B", "LPT1"}),
         "DORINFO1.DEF line 4 (COM port) must be COM0 to COM99, not 'LPT1'"},
        {"none of the kinds, CP437 bytes shown escaped", "CHAIN.TXT",
         lines({"\x1b[2J\x89\x9b"
                "31m",
                "x"}),
         "CHAIN.TXT: not a drop file of a kind bbshost reads (DOOR32.SYS, DOOR.SYS, DORINFOn.DEF); "
         "its first line is '\\x1b[2J\\x89\\x9b31m'"},
    };
    for (const auto &c : cases) {
        // Stays in place when nothing is thrown, so a bad file that is accepted fails the search
        // below and the failure says so.
        std::string message = "<accepted>";
        try {
            bbshost::choose_channel(bbshost::parse_dropfile(c.bytes, c.name), file_fd);
        } catch (const bbshost::dropfile_error &e) {
            message = e.message;
        }
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    }
    ::close(file_fd);
}

// The drop files of the shared collection, read as they are.
TEST(DropFile, ReadsTheSharedSamples_AsTheyAre)
{
    const std::string folder = "/work/shared/fixtures/dropfiles";
    std::error_code ec;
    // The error_code form reports an unreadable or missing folder as false instead of throwing.
    // The test is then skipped on machines that do not have the shared collection.
    if (!std::filesystem::is_directory(folder, ec))
        GTEST_SKIP() << "no shared drop files in " << folder;
    struct Case {
        const char *file, *name; // the file, and the name a package gives it
        bbshost::dropfile_kind kind;
        const char *user, *alias;
        int node, comm_type;
        long long handle;
    } cases[] = {
        {"door32-telnet-handle8.sys", "DOOR32.SYS", bbshost::dropfile_kind::door32_sys,
         "Test Player", "TestUser", 1, 2, 8},
        {"door-52-lines-local.sys", "DOOR.SYS", bbshost::dropfile_kind::door_sys, "CORPORAL CLEGG",
         "Corporal Clegg", 2, 0, -1},
        {"door-31-lines-serial.sys", "DOOR.SYS", bbshost::dropfile_kind::door_sys, "Frank Boyd",
         "Frank Boyd", 1, 0, -1},
        {"enigma-door32.sys", "DOOR32.SYS", bbshost::dropfile_kind::door32_sys, "Robert Builder",
         "Bob", 1, 2, -1},
        {"enigma-DOOR.SYS", "DOOR.SYS", bbshost::dropfile_kind::door_sys, "Robert Builder", "Bob",
         1, 0, -1},
        {"wwiv-door32.sys", "DOOR32.SYS", bbshost::dropfile_kind::door32_sys, "Robert Builder",
         "BOB", 1, 0, 4},
        {"wwiv-door.sys", "door.sys", bbshost::dropfile_kind::door_sys, "Robert Builder", "BOB", 1,
         0, -1},
        {"envy-door32.sys", "DOOR32.SYS", bbshost::dropfile_kind::door32_sys, "Bob Smith", "bob", 2,
         0, 4},
        {"envy-door.sys", "DOOR.SYS", bbshost::dropfile_kind::door_sys, "Bob Smith", "bob", 2, 0,
         -1},
        {"magicka-door32.sys", "DOOR32.SYS", bbshost::dropfile_kind::door32_sys, "Bob Smith", "bob",
         2, 2, 4},
        {"magicka-door.sys", "DOOR.SYS", bbshost::dropfile_kind::door_sys, "Bob Smith", "bob", 2, 0,
         -1},
    };
    for (const auto &c : cases) {
        std::ifstream in(folder + "/" + c.file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A sample that is missing from the folder would otherwise be parsed as an empty file and
        // fail with a misleading message.
        ASSERT_FALSE(bytes.empty()) << c.file;
        // by the name a package gives it, and by its lines alone
        for (std::string name : {std::string(c.name), std::string(c.file)}) {
            // Only the bytes are real; the folder in front of the name does not have to exist. It
            // checks that the kind is found when the name arrives as a full path, as it does from
            // a command line.
            bbshost::dropfile d = bbshost::parse_dropfile(bytes, "/bbs/temp/" + name);
            EXPECT_EQ(d.kind, c.kind) << c.file << " as " << name;
            EXPECT_EQ(d.user_name, c.user) << c.file << " as " << name;
            EXPECT_EQ(d.alias, c.alias) << c.file << " as " << name;
            EXPECT_EQ(d.node, c.node) << c.file << " as " << name;
            EXPECT_EQ(d.comm_type, c.comm_type) << c.file << " as " << name;
            EXPECT_EQ(d.handle, c.handle) << c.file << " as " << name;
        }
    }
}

// The node of a DORINFOn.DEF: DORINFO1.DEF to DORINFO9.DEF say it; any
// other n says it only by the package's rule (node-from-name) and is
// refused without one or --node, never taken as node 1.
TEST(DropFile, DorinfoNameSaysTheNode_OnlyOneToNineByItself)
{
    struct Case {
        const char *n;
        // "1F" is 31 by the hex rule (1 * 16 + 15), and "10" is 16. By the letters rule a single
        // letter counts on from 10, so G is 16 and Z is 35, while the two characters of "10" and
        // "1F" are refused.
        int digits, hex, letters; // the node by each rule; 0: refused
    } cases[] = {
        {"1", 1, 1, 1},   {"5", 5, 5, 5},  {"9", 9, 9, 9},   {"0", 0, 0, 0},   {"a", 0, 10, 10},
        {"A", 0, 10, 10}, {"G", 0, 0, 16}, {"10", 0, 16, 0}, {"1F", 0, 31, 0}, {"Z", 0, 0, 35},
    };
    const std::string body = "BBS\r\nSy\r\nSop\r\nCOM1\r\n38400 BAUD,N,8,1\r\n0\r\nAnna\r\nBerg\r\n"
                             "Oslo\r\n1\r\n10\r\n60\r\n-1\r\n";
    harness::temp_bbs bbs;
    // Gives the node bbshost would use, or the text of the usage error, as one string, so a caller
    // can compare either outcome. It runs in this process, which keeps the many combinations of
    // name and rule quick. The 40 nodes leave room for Z, which is node 35.
    auto node_of = [&](const std::string &file, std::vector<std::string> extra) -> std::string {
        std::vector<std::string> args = {"bbshost",  "run",      "--dropfile", file,
                                         "--nodes",  "40",       "--drive",    "C=" + bbs.root(),
                                         "--config", "/dev/null"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--", "joinon", "C:\\JOIN"});
        try {
            bbshost::node_options o = bbshost::parse_node_options(args, 2, true);
            // The node is read only after this call. Both steps are inside the try because either
            // may be where an unusable file name is turned into a usage_error.
            bbshost::complete_node_options(o);
            return std::to_string(o.context.node);
        } catch (const bbshost::usage_error &e) {
            return e.message;
        }
    };
    // The order matches the three columns of Case: no option, hex, letters. The loop uses one
    // index for both, so a rule added here needs a column there.
    const std::vector<std::string> rules[] = {
        {}, {"--node-from-name", "hex"}, {"--node-from-name", "letters"}};
    for (const Case &c : cases) {
        std::string name = std::string("DORINFO") + c.n + ".DEF";
        bbs.write(name, body);
        int expected[] = {c.digits, c.hex, c.letters};
        for (int rule = 0; rule < 3; ++rule) {
            std::string got = node_of(bbs.native(name), rules[rule]);
            std::string what = name + (rule ? " " + rules[rule][1] : "");
            if (expected[rule])
                EXPECT_EQ(got, std::to_string(expected[rule])) << what;
            else
                EXPECT_TRUE(got.find("does not say the node") != std::string::npos &&
                            got.find("give --node N") != std::string::npos)
                    << what << ": " << got;
            // An explicit --node must win whatever the name or the rule says. Node 12 is not the
            // result of any name in the table, so getting 12 shows that it came from the option.
            std::vector<std::string> with_node = rules[rule];
            with_node.insert(with_node.end(), {"--node", "12"});
            EXPECT_EQ(node_of(bbs.native(name), with_node), "12") << what << " --node 12";
        }
        // DORINFOa.DEF and DORINFOA.DEF follow each other in the table and differ only in case.
        // Left in place, the first would still be there when the second is looked up.
        std::filesystem::remove(bbs.native(name));
    }

    // As packages write them: Envy names every node's file 1 and gives the
    // node on the command line; Magicka leaves line 3 empty; ENiGMA writes
    // its one user name on both name lines; a file of another name says no
    // node at all.
    struct Sample {
        // node is text to find in node_of's answer, so it can be a number or part of the refusal.
        // An empty user means that the file is not read for its names.
        const char *what, *on_disk;
        std::string bytes;
        std::vector<std::string> extra;
        const char *node, *user;
    } samples[] = {
        {"Envy on node 2",
         "DORINFO1.DEF",
         fixture("envy-dorinfo1.def"),
         {"--node", "2"},
         "2",
         "Bob Smith"},
        {"Magicka", "DORINFO1.DEF", fixture("magicka-dorinfo1.def"), {}, "1", "Bob Smith"},
        {"ENiGMA on node 11",
         "DORINFOa.DEF",
         "ENiGMA BBS\r\nSy\r\nSop\r\nCOM1\r\n38400 BAUD,N,8,1\r\n0\r\nBob\r\nBob\r\nOslo\r\n1\r\n"
         "10\r\n60\r\n-1\r\n",
         {"--node", "11"},
         "11",
         "Bob"},
        {"a name that is no DORINFOn.DEF",
         "envy-dorinfo1.def",
         fixture("envy-dorinfo1.def"),
         {},
         "does not say the node",
         ""},
    };
    for (const Sample &s : samples) {
        bbs.write(s.on_disk, s.bytes);
        EXPECT_NE(node_of(bbs.native(s.on_disk), s.extra).find(s.node), std::string::npos)
            << s.what;
        if (*s.user) {
            bbshost::dropfile d = bbshost::read_dropfile(bbs.native(s.on_disk));
            EXPECT_EQ(d.user_name, s.user) << s.what;
            // The format has no line for an alias, so the real name is used for both. For ENiGMA
            // the equal first and last names must give "Bob" once, not "Bob Bob".
            EXPECT_EQ(d.alias, s.user) << s.what;
        }
        std::filesystem::remove(bbs.native(s.on_disk));
    }
}

// A pty whose slave is raw already, so keys written ahead wait for the
// reader whole; -1s when the machine has none.
struct pty {
    int master = -1, slave = -1;
    pty()
    {
        // O_NOCTTY, here and on the slave, keeps the new terminal from becoming the controlling
        // terminal of the test process. If any step fails, slave stays -1, and that is what the
        // tests check before they use the pair.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return;
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        termios t{};
        // Raw mode has to be set before any key is written. A terminal in its usual mode would
        // turn CR into LF and echo the keys back to the master, where the echo would look like
        // output from the door.
        if (slave >= 0 && ::tcgetattr(slave, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(slave, TCSANOW, &t);
        }
    }
    ~pty()
    {
        for (int fd : {master, slave})
            if (fd >= 0)
                ::close(fd);
    }
};

// Bytes a descriptor holds now, without waiting.
std::string drain(int fd)
{
    std::string got;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    // A timeout of 0 makes poll answer at once, so the loop ends when nothing is waiting. A read
    // that fails or finds the end stops it too.
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// A package's relay between the caller's socket and the door's pty, as
// Magicka runs its stdio doors, until stopped.
class relay
{
  public:
    // Starts copying as soon as it is built. Both descriptors are borrowed: they must stay open
    // until the relay is destroyed, and it does not close them.
    relay(int socket, int master)
        : thread_([=, this] {
              pollfd p[2] = {{socket, POLLIN, 0}, {master, POLLIN, 0}};
              char buffer[4096];
              while (!stop_) {
                  // The wait is limited to 20 ms so that the loop comes back to look at stop_ even
                  // when neither side sends anything.
                  if (::poll(p, 2, 20) <= 0)
                      continue;
                  for (int i = 0; i < 2; ++i) {
                      if (!(p[i].revents & POLLIN))
                          continue;
                      ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
                      // 1 - i is the other side: bytes read from the socket (0) go to the pty (1),
                      // and bytes from the pty go to the socket.
                      if (n > 0) [[maybe_unused]]
                          ssize_t w = ::write(p[1 - i].fd, buffer, static_cast<size_t>(n));
                  }
              }
          })
    {
    }
    ~relay()
    {
        // The flag must be set before the join, or the join would wait for ever. The join itself
        // is needed because destroying a std::thread that is still joinable ends the program.
        stop_ = true;
        thread_.join();
    }

  private:
    // Must stay declared before thread_. Members are built in this order, and the thread reads the
    // flag as soon as it starts.
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Item by item what packages hand a door: the keys typed all reach one
// reader, in order, and a terminal that is not the caller's gets nothing.
// The way that must not be read carries other keys, so a wrong choice or a
// second reader shows in the message sent.
TEST(DropFile, ChannelFromWhatTheDoorWasGiven_KeysReachOneReader)
{
    // The ways keys can reach the door, used both for what stdin is and for where the caller
    // really types. own_tty is a pty that is also passed as the session's terminal, and connect is
    // a socket the door opens itself.
    enum way { none, pty_in, own_tty, pipe_in, socket, connect };
    struct Case {
        const char *what;
        std::string door32; // comm type | handle
        way in;             // what stdin is (a pty: stdout and stderr too)
        bool socket_given;  // a socket at descriptor 5
        way keys;           // where the caller's keys come from
        std::vector<std::string> options = {};
        bool relayed = false;  // the package relays the socket to the pty
        const char *note = ""; // in the sysop's log
    } cases[] = {
        {"ENiGMA stdio: 2 | -1, a pty on stdin", "2\n-1", pty_in, false, pty_in},
        {"WWIV socket mode: 0 | 5, stdin /dev/null", "0\n5", none, true, socket},
        {"WWIV STDIO mode: 0 | 5, the caller on a pty too",
         "0\n5",
         pty_in,
         true,
         pty_in,
         {},
         false,
         "stdin is read; give --io handle"},
        {"comm type 0, a pipe on stdin beside the socket", "0\n5", pipe_in, true, pipe_in},
        {"type 2 with handle 0 for the package's pty", "2\n0", pty_in, false, pty_in},
        {"type 2 with -1, a pipe on stdin", "2\n-1", pipe_in, false, pipe_in},
        {"type 2 | 5 and a pty on stdin: the socket, and a note",
         "2\n5",
         pty_in,
         true,
         socket,
         {},
         false,
         "the socket is read; give --io stdio"},
        {"Magicka: 2 | 5, the socket relayed to the pty, --io stdio",
         "2\n5",
         pty_in,
         true,
         socket,
         {"--io", "stdio"},
         true},
        {"--io handle over a pty on stdin", "0\n5", pty_in, true, socket, {"--io", "handle"}},
        {"WWIV socket mode from a terminal: 0 | 5, wwivd's tty on stdin", "0\n5", own_tty, true,
         socket},
        {"ENiGMA io: socket: 2 | -1, --connect, its pty on stdin",
         "2\n-1",
         pty_in,
         false,
         connect,
         {"--connect", "PORT"}},
    };
    // Both strings have the same shape: a "y", a line of message and a "2". A door that reads the
    // wrong way therefore still finishes and sends a message, and the XX in it gives the mistake
    // away.
    const std::string typed = "yhello there\r2\r", decoy = "yXX\r2\r";
    for (const auto &c : cases) {
        harness::temp_bbs bbs;
        bbs.write("PB/ONLINE.PRO", harness::name_field("Caller One") + std::string(28, '\0') +
                                       harness::name_field("Caller Two") + std::string(28, '\0'));
        bbs.write("DOOR32.SYS", c.door32 + "\n38400\nPkg\n1\nRobert Builder\nBob\n20\n60\n1\n1\n");
        bool on_pty = c.in == pty_in || c.in == own_tty;
        pty term;
        if (on_pty && term.slave < 0)
            GTEST_SKIP() << "no pty on this machine";
        int pair[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // ENiGMA's side of a connect-back: it listens, the door connects.
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, so the system picks a free one and getsockname
        // reads it back for the PORT option. Listening starts before the door does, so its
        // connection cannot be refused for coming too early.
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t at_size = sizeof at;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&at), &at_size);

        process::invocation p;
        p.args = {"run",
                  "--dropfile",
                  bbs.native("DOOR32.SYS"),
                  "--config",
                  "/dev/null",
                  "--nodes",
                  "2",
                  "--drive",
                  "C=" + bbs.root(),
                  "--log",
                  bbs.native("notes.log")};
        for (const std::string &o : c.options)
            p.args.push_back(o == "PORT" ? std::to_string(ntohs(at.sin_port)) : o);
        p.args.insert(p.args.end(), {"--", "joinsend", "C:\\JOIN"});
        // A door waiting on a way that carries no keys would never end by itself. The limit turns
        // that into a failed case instead of a test that hangs.
        p.timeout_seconds = 10;
        // stdin first: the slave may have the number 5 here
        if (on_pty)
            for (int fd : {0, 1, 2})
                p.fds.emplace_back(term.slave, fd);
        if (c.in == own_tty)
            p.session_tty = term.slave;
        if (c.socket_given)
            p.fds.emplace_back(pair[1], 5);
        // Writes keys to the caller's end of a way: the pty's master or the near end of the socket
        // pair. A pipe's keys are handed to the process runner instead, and none and connect write
        // nothing here.
        auto put = [&](way w, const std::string &keys) {
            int fd = w == pty_in || w == own_tty ? term.master : w == socket ? pair[0] : -1;
            if (fd >= 0)
                EXPECT_EQ(::write(fd, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
            else if (w == pipe_in)
                p.held_input = keys;
        };
        // The keys are written before the door starts and wait in the kernel's buffers. Nothing
        // depends on how fast it reaches its first prompt.
        put(c.keys, typed);
        for (way other : {pty_in, own_tty, socket, pipe_in})
            if (other != c.keys && !(c.relayed && other == pty_in) &&
                (other == c.in || (other == socket && c.socket_given)))
                put(other, decoy);
        std::thread enigma;
        if (c.keys == connect)
            enigma = std::thread([&] {
                // Accepting needs its own thread because process::run does not return until the
                // door has ended. Reading until the door closes its side keeps its output from
                // filling the socket and blocking it.
                int caller = ::accept(listener, nullptr, nullptr);
                if (caller < 0)
                    return;
                [[maybe_unused]] ssize_t w = ::write(caller, typed.data(), typed.size());
                char buffer[4096];
                while (::read(caller, buffer, sizeof buffer) > 0) {
                }
                ::close(caller);
            });
        std::optional<relay> magicka;
        // The relay reads the same end of the pair that the door holds as descriptor 5. If the
        // door read that socket as well as its stdin, the two would share out the keys and the
        // message would arrive with parts missing.
        if (c.relayed)
            magicka.emplace(pair[1], term.master);
        process::result r = process::run(p);
        // Stops the relay before its descriptors are closed and before the master is drained, so
        // two threads never read the master at once.
        magicka.reset();
        // If the door never connected, the thread is still waiting in accept. On Linux, shutting
        // the listener down wakes it with an error, and the join can then finish.
        if (c.keys == connect) {
            ::shutdown(listener, SHUT_RDWR);
            enigma.join();
        }
        ::close(listener);
        ::close(pair[0]);
        ::close(pair[1]);
        std::string on_terminal = on_pty ? drain(term.master) : "";
        EXPECT_FALSE(r.timed_out) << c.what;
        EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err << on_terminal;
        std::string msg = bbs.read("JOIN/IN_MSG1.2").value_or("<none>");
        EXPECT_NE(msg.find(" hello there "), std::string::npos) << c.what << ": " << msg;
        EXPECT_EQ(msg.find("XX"), std::string::npos) << c.what << ": a second reader: " << msg;
        // Applies only where the pty belongs to someone other than the caller. With a relay the
        // door's output goes to the pty by design, so that case is left out.
        if (on_pty && c.keys != pty_in && !c.relayed) {
            EXPECT_EQ(on_terminal, "") << c.what << ": on the terminal that is not the caller's";
        }
        std::string notes = bbs.read("notes.log").value_or("");
        if (*c.note)
            EXPECT_NE(notes.find(c.note), std::string::npos) << c.what << ": " << notes;
        else
            EXPECT_EQ(notes.find("both"), std::string::npos) << c.what << ": " << notes;
    }
}

// A package that relays the door's pty to the caller until the door ends,
// then stops reading (as Envy does): what the door wrote last still
// arrives, over a relay slow enough to leave it behind otherwise.
TEST(DropFile, DoorOnAPty_ItsLastLineLeavesBeforeItEnds)
{
    harness::temp_bbs bbs;
    std::string screen;
    // The loop writes 1999 lines, and with the last one the menu comes to 30892 bytes. The reader
    // below takes at most 512 at a time and sleeps 2 ms after each, so it needs at least 61 reads
    // and over 120 ms, long enough for output to be still waiting when the door is done.
    for (int i = 1; i < 2000; ++i)
        screen += "menu line " + std::to_string(i) + "\r\n";
    screen += "the last line\r\n";
    bbs.write("PB/TEXT/MENU.ANS", screen);
    bbs.write("DOOR32.SYS", lines(door32("2", "-1", "60", "1")));
    pty term;
    if (term.slave < 0)
        GTEST_SKIP() << "no pty on this machine";
    process::invocation p;
    p.args = {"run",      "--dropfile", bbs.native("DOOR32.SYS"),
              "--config", "/dev/null",  "--nodes",
              "4",        "--drive",    "C=" + bbs.root(),
              "--",       "joinview",   "C:\\JOIN",
              "0",        "MENU",       "MENU"};
    for (int fd : {0, 1, 2})
        p.fds.emplace_back(term.slave, fd);
    p.timeout_seconds = 20;
    std::string seen;
    std::atomic<bool> ended = false;
    std::thread package([&] {
        // Stops as soon as the door is gone, without a last read of what is left in the pty. The
        // final line can only arrive if bbshost waits for its output to be taken before it exits.
        while (!ended) {
            pollfd in{term.master, POLLIN, 0};
            if (::poll(&in, 1, 10) > 0 && (in.revents & POLLIN)) {
                char buffer[512];
                ssize_t n = ::read(term.master, buffer, sizeof buffer);
                if (n > 0)
                    seen.append(buffer, static_cast<size_t>(n));
            }
            // slower than the door writes: its output piles up in the pty
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    process::result r = process::run(p);
    // Set only once the process has ended, and seen is looked at only after the join. The string
    // therefore needs no lock, though the thread fills it.
    ended = true;
    package.join();
    EXPECT_EQ(r.exit_code, 0) << seen.substr(0, 300);
    EXPECT_NE(seen.find("the last line"), std::string::npos)
        << seen.size() << " bytes arrived, ending "
        << seen.substr(seen.size() - std::min<size_t>(seen.size(), 80));
}

} // namespace

// The package's name (what tells its calls from another's) and the time
// left (a sign that a call is over), as the packages' own files give them.
TEST(DropFile, GivesThePackageAndTheTimeLeft)
{
    struct Case {
        const char *file;
        std::string software;
        long long seconds;
    };
    // Times are compared in seconds, whatever the file uses: 120 minutes is 7200 and 240 is 14400.
    // WWIV's 15180 must stay as it is; taken as minutes it would be more than ten days. The
    // software name is expected empty for DOOR.SYS and DORINFO files.
    const Case cases[] = {
        {"envy-door32.sys", "Envy 0.1-6c10b02", 120 * 60},
        {"magicka-door32.sys", "Magicka 0.9", 240 * 60},
        {"wwiv-door32.sys", "WWIV 5.9.0", 15180}, // seconds on line 9
        {"envy-door.sys", "", 7200},              // line 18, seconds
        {"magicka-dorinfo1.def", "", 240 * 60},   // line 12, minutes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // Passes the sample's own file name, not the one a package would use, so the kind has to
        // be recognised from the lines.
        bbshost::dropfile d = bbshost::parse_dropfile(fixture(c.file), c.file);
        EXPECT_EQ(d.software, c.software);
        EXPECT_EQ(d.seconds_left, c.seconds);
    }
}
