// Drop files: bbshost run takes the caller and the node from a DOOR32.SYS or
// a DOOR.SYS as BBS packages write them, and refuses one it cannot use
// before any plug-in runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "bbshost/dropfile.h"
#include "testkit/bbshost_process.h"
#include "testkit/harness.h"

namespace
{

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

struct seen {
    std::string user, alias;
    int node = 0;
    bool rip = false, ansi = false;
    std::string errors;
};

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
    std::vector<std::string> common = {"run",     "--dropfile",      dropfile_arg, "--nodes",  "9",
                                       "--drive", "C=" + bbs.root(), "--config",   "/dev/null"};
    auto run = [&](std::vector<std::string> tail) {
        process::invocation p;
        p.args = common;
        p.args.insert(p.args.end(), tail.begin(), tail.end());
        p.fds = fds;
        process::result r = process::run(p);
        if (r.exit_code != 0)
            s.errors += "exit " + std::to_string(r.exit_code) + ": " + r.err;
    };
    auto first_join_file = [&]() -> std::string {
        for (auto &name : bbs.list("JOIN"))
            if (name.rfind("JOINED", 0) == 0) {
                s.node = std::atoi(name.c_str() + 6);
                std::string bytes = bbs.read("JOIN/" + name).value_or("");
                for (auto &n : bbs.list("JOIN"))
                    std::filesystem::remove(bbs.native("JOIN/" + n));
                return trimmed_name(bytes);
            }
        return "<none>";
    };
    run({"--", "joinon", "C:\\JOIN"});
    s.user = first_join_file();
    run({"--", "joinon", "C:\\JOIN", "alias"});
    s.alias = first_join_file();

    std::string trace = bbs.native("trace.txt");
    run({"--trace", trace, "--", "joinview", "C:\\JOIN", "0", "MENU", "MENU"});
    std::string lines = bbs.read("trace.txt").value_or("");
    s.rip = lines.find("host_rip_active() = 1") != std::string::npos;
    s.ansi = lines.find("MENU.ANS\"") != std::string::npos;
    std::filesystem::remove(trace);
    return s;
}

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
    };
    for (const auto &c : cases) {
        harness::temp_bbs bbs;
        bbs.write("PB/TEXT/MENU.ANS", "ansi menu");
        bbs.write("PB/TEXT/MENU.ASC", "ascii menu");
        bbs.write("PB/TEXT/MENU.RIP", "!|*");
        bbs.write(c.on_disk, c.bytes);
        std::vector<std::pair<int, int>> fds;
        int pair[2] = {-1, -1};
        if (c.socket_at) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
            fds.emplace_back(pair[1], c.socket_at);
        }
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
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("DOOR32.SYS line 9 (time left) is missing"), std::string::npos) << r.err;
    EXPECT_EQ(bbs.read("trace.txt").value_or(""), ""); // no plug-in started
    EXPECT_TRUE(bbs.list("JOIN").empty());
}

TEST(DropFile, NamesTheBadLine)
{
    int file_fd = ::open(JOIN_FIXTURES_DIR "/dropfiles/README.md", O_RDONLY);
    ASSERT_GE(file_fd, 0);
    std::string file_handle = std::to_string(file_fd);
    std::vector<std::string> long_name = door32("0", "0", "60", "1");
    long_name[5] = std::string(37, 'A');
    std::vector<std::string> short_door = door_sys_31("GR");
    short_door.resize(25);

    struct Case {
        const char *what;
        std::string name, bytes, message;
    };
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
        {"name longer than the field", "DOOR32.SYS", lines(long_name),
         "line 6 (real name) is longer than 36 characters"},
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
    };
    for (const auto &c : cases) {
        std::string message = "<accepted>";
        try {
            bbshost::parse_dropfile(c.bytes, c.name);
        } catch (const bbshost::dropfile_error &e) {
            message = e.message;
        }
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    }
    ::close(file_fd);
}

} // namespace
