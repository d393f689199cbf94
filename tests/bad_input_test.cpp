// bbshost against bad input, as a real process: options, config files and
// drop files that cannot be used are refused with a message on stderr and
// exit 2 before anything is written. Node counts of 0, -1 and 32767 are
// legal host data and run as the plug-ins' rules say.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testkit/bbshost_process.h"
#include "testkit/harness.h"

namespace fs = std::filesystem;

namespace
{

struct outcome {
    int exit_code = -1; // -1: killed or not ended
    std::string out, err;
    long max_rss_kb = 0; // bbshost and the plug-in it ran
};

// Runs bbshost ARGS in dir with no input.
outcome bbshost(const std::vector<std::string> &args, const std::string &dir)
{
    process::invocation p;
    p.args = args;
    p.dir = dir;
    process::result r = process::run(p);
    return {r.exit_code, r.out, r.err, r.max_rss_kb};
}

// Every file below root with its bytes.
std::map<std::string, std::string> snapshot(const std::string &root)
{
    std::map<std::string, std::string> files;
    for (auto &e : fs::recursive_directory_iterator(root)) {
        std::string bytes;
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        files[e.path().string()] = e.is_directory() ? "<dir>" : bytes;
    }
    return files;
}

std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find(' ', i);
        if (end == std::string::npos)
            end = text.size();
        if (end > i)
            out.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

const std::string door32 = "0\n-1\n38400\nSome BBS\n1\nJohn Doe\nJD\n20\n60\n1\n";

TEST(BadInput, RefusedWithExit2AndNothingWritten_BadOptionsConfigAndDropFiles)
{
    // Options before "--"; "@" in them stands for the BBS folder. Files are
    // written into the BBS folder before the run.
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::vector<std::pair<std::string, std::string>> files;
        const char *says;
    } cases[] = {
        {"unknown option", {"--bogus"}, {}, "unknown option '--bogus'"},
        {"missing value", {"--node"}, {}, "--node needs a value"},
        {"node of 17 bits", {"--node", "40000"}, {}, "--node needs a whole number"},
        {"node count not a number", {"--nodes", "abc"}, {}, "--nodes needs a whole number"},
        {"flags of 33 bits", {"--flags", "0x100000000"}, {}, "--flags needs a number"},
        {"flags negative", {"--flags", "-1"}, {}, "--flags needs a number"},
        {"drive without folder", {"--drive", "Q"}, {}, "--drive takes LETTER=FOLDER"},
        {"drive folder missing", {"--drive", "D=/nonexistent/folder"}, {}, "--drive D: no folder"},
        {"system folder not a DOS path",
         {"--system-dir", "/srv/bbs/PB"},
         {},
         "--system-dir takes a DOS path"},
        {"text folder not a DOS path", {"--text-dir", "TEXT"}, {}, "--text-dir takes a DOS path"},
        {"unknown charset", {"--charset", "x"}, {}, "--charset takes utf8 or cp437"},
        {"unknown multitasker", {"--multitasker", "x"}, {}, "--multitasker takes one of"},
        {"bad input escape", {"--input", "ab\\q"}, {}, "--input has a bad escape"},
        {"input ending in a backslash", {"--input", "ab\\"}, {}, "--input has a bad escape"},
        {"name of 37 characters",
         {"--user", "0123456789012345678901234567890123456"},
         {},
         "at most 36"},
        {"unwritable trace", {"--trace", "/nonexistent/folder/trace"}, {}, "--trace"},
        {"trace fine, caller log unwritable",
         {"--trace", "@/trace.txt", "--caller-log", "/nonexistent/folder/log"},
         {},
         "--caller-log"},
        {"unwritable local screen",
         {"--local-screen", "/nonexistent/folder/screen"},
         {},
         "--local-screen"},
        {"local screen over a file of another kind",
         {"--local-screen", "@/bbshost.conf"},
         {{"bbshost.conf", "nodes = 2\n"}},
         "is not a local screen file"},
        // Config files: given with --config, or bbshost.conf in the folder.
        {"missing config", {"--config", "@/none.conf"}, {}, "none.conf"},
        {"config line without '='",
         {"--config", "@/bad.conf"},
         {{"bad.conf", "nodes 8\n"}},
         "bad.conf:1"},
        {"config section not closed",
         {"--config", "@/bad.conf"},
         {{"bad.conf", "nodes = 8\n[bbs\n"}},
         "bad.conf:2"},
        {"config node count of 17 bits",
         {"--config", "@/bad.conf"},
         {{"bad.conf", "# ours\nnodes = 40000\n"}},
         "bad.conf:2"},
        {"config node count not a number",
         {"--config", "@/bad.conf"},
         {{"bad.conf", "nodes = many\n"}},
         "bad.conf:1"},
        {"config unknown key",
         {"--config", "@/bad.conf"},
         {{"bad.conf", "colour = red\n"}},
         "bad.conf:1"},
        {"config drive without folder",
         {"--config", "@/bad.conf"},
         {{"bad.conf", "drive = Q\n"}},
         "bad.conf:1"},
        {"config unknown charset",
         {"--config", "@/bad.conf"},
         {{"bad.conf", "charset = ebcdic\n"}},
         "bad.conf:1"},
        {"bbshost.conf of the folder malformed",
         {},
         {{"bbshost.conf", "[bbs]\nnodes\n"}},
         "bbshost.conf:2"},
        // Drop files.
        {"missing drop file", {"--dropfile", "@/DOOR32.SYS"}, {}, "DOOR32.SYS"},
        {"empty drop file", {"--dropfile", "@/DOOR32.SYS"}, {{"DOOR32.SYS", ""}}, "DOOR32.SYS"},
        {"DOOR32.SYS cut after 5 lines",
         {"--dropfile", "@/DOOR32.SYS"},
         {{"DOOR32.SYS", "0\n-1\n38400\nSome BBS\n1\n"}},
         "line 6"},
        {"DOOR32.SYS node of 17 bits",
         {"--dropfile", "@/DOOR32.SYS"},
         {{"DOOR32.SYS", door32 + "40000\n"}},
         "line 11"},
        {"DOOR32.SYS node not a number",
         {"--dropfile", "@/DOOR32.SYS"},
         {{"DOOR32.SYS", door32 + "one\n"}},
         "line 11"},
        {"DOOR32.SYS handle of 33 bits",
         {"--dropfile", "@/DOOR32.SYS"},
         {{"DOOR32.SYS", "2\n4294967296\n38400\nSome BBS\n1\nJohn Doe\nJD\n20\n60\n1\n3\n"}},
         "line 2"},
        {"DOOR32.SYS handle that is no socket",
         {"--dropfile", "@/DOOR32.SYS"},
         {{"DOOR32.SYS", "2\n77\n38400\nSome BBS\n1\nJohn Doe\nJD\n20\n60\n1\n3\n"}},
         "line 2"},
        {"DOOR32.SYS name of 37 characters",
         {"--dropfile", "@/DOOR32.SYS"},
         {{"DOOR32.SYS",
           "0\n-1\n38400\nSome BBS\n1\n0123456789012345678901234567890123456\nJD\n20\n"
           "60\n1\n3\n"}},
         "36"},
        {"DOOR.SYS of 3 lines",
         {"--dropfile", "@/DOOR.SYS"},
         {{"DOOR.SYS", "COM0:\n38400\n8\n"}},
         "DOOR.SYS"},
        {"DOOR.SYS node of 17 bits",
         {"--dropfile", "@/DOOR.SYS"},
         {{"DOOR.SYS", "COM0:\n38400\n8\n99999\n" + std::string(27, '\n')}},
         "line 4"},
    };
    for (const auto &c : cases) {
        harness::temp_bbs bbs;
        for (auto &[name, bytes] : c.files)
            bbs.write(name, bytes);
        auto before = snapshot(bbs.root());

        std::vector<std::string> args = {"run", "--drive", "C=" + bbs.root()};
        for (std::string option : c.options) {
            if (option[0] == '@')
                option = bbs.root() + option.substr(1);
            args.push_back(option);
        }
        if (std::string(c.name) != "missing value")
            args.insert(args.end(), {"--", "joinon", "C:\\JOIN"});
        outcome r = bbshost(args, bbs.root());

        EXPECT_EQ(r.exit_code, 2) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos)
            << c.name << ": stderr says '" << r.err << "', not '" << c.says << "'";
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": one line: " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(snapshot(bbs.root()), before) << c.name << ": the BBS folder changed";
    }
}

TEST(BadInput, RefusedWithExit2_NoPlugin)
{
    struct Case {
        const char *name;
        const char *args;
        const char *says;
    } cases[] = {
        {"no plug-in", "run --node 1", "no plug-in given"},
        {"empty plug-in list", "run --node 1 --", "no plug-in given"},
        {"unknown plug-in", "run -- no-such-plugin C:\\JOIN", "no plug-in program"},
        {"unknown command", "frobnicate", "unknown command"},
    };
    for (const auto &c : cases) {
        harness::temp_bbs bbs;
        auto before = snapshot(bbs.root());
        outcome r = bbshost(words(c.args), bbs.root());
        EXPECT_EQ(r.exit_code, 2) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(snapshot(bbs.root()), before) << c.name << ": the BBS folder changed";
    }
}

// How many lines of the trace start with prefix.
long count_lines(const std::string &trace, const std::string &prefix)
{
    long n = 0;
    size_t at = 0;
    while (at < trace.size()) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos)
            end = trace.size();
        if (trace.compare(at, prefix.size(), prefix) == 0)
            n++;
        at = end + 1;
    }
    return n;
}

TEST(NodeCounts, RunAsThePluginsSay_ZeroNegativeAndLargest)
{
    // Node 1 of count; files: join files expected afterwards; the trace
    // counts: existence tests, removals, creations, node lines of joinsend.
    struct Case {
        const char *plugin;
        int count;
        std::vector<std::string> args;
        const char *input;
        long files, accesses, unlinks, creats, node_lines;
        const char *must_call; // a call every run of this plug-in makes
    } cases[] = {
        {"joinon", 0, {"C:\\JOIN"}, "", 0, 0, 0, 0, 0, "host_printf(\"\\x0c\\n\")"},
        {"joinon", -1, {"C:\\JOIN"}, "", 0, 0, 0, 0, 0, "host_printf(\"\\x0c\\n\")"},
        {"joinon", 32767, {"C:\\JOIN"}, "", 32766, 0, 3 * 32767, 32766, 0, "host_printf"},
        {"joinoff", 0, {"C:\\JOIN"}, "", 0, 0, 0, 0, 0, "host_menu_function(9, \"\")"},
        {"joinoff", -1, {"C:\\JOIN"}, "", 0, 0, 0, 0, 0, "host_menu_function(9, \"\")"},
        {"joinoff",
         32767,
         {"C:\\JOIN"},
         "",
         32766,
         0,
         32767,
         32766,
         0,
         "host_menu_function(9, \"\")"},
        {"joinview", 0, {"C:\\JOIN", "5", "MENU"}, "", 0, 0, 0, 0, 0, "host_show_file(\"MENU\""},
        {"joinview", -1, {"C:\\JOIN", "5", "MENU"}, "", 0, 0, 0, 0, 0, "host_show_file(\"MENU\""},
        {"joinview",
         32767,
         {"C:\\JOIN", "5", "MENU"},
         "",
         0,
         3 * 32767,
         0,
         0,
         0,
         "host_show_file(\"MENU\""},
        {"joinsend", 0, {"C:\\JOIN"}, "N", 0, 0, 0, 0, 0, "host_ask_yes_no(1) = 0"},
        {"joinsend", -1, {"C:\\JOIN"}, "N", 0, 0, 0, 0, 0, "host_ask_yes_no(1) = 0"},
        {"joinsend", 32767, {"C:\\JOIN"}, "N", 0, 0, 0, 0, 32767, "host_ask_yes_no(1) = 0"},
    };
    for (const auto &c : cases) {
        std::string row = std::string(c.plugin) + " with node count " + std::to_string(c.count);
        harness::temp_bbs bbs;
        std::vector<std::string> args = {"run",
                                         "--drive",
                                         "C=" + bbs.root(),
                                         "--node",
                                         "1",
                                         "--nodes",
                                         std::to_string(c.count),
                                         "--trace",
                                         bbs.native("trace"),
                                         "--input",
                                         c.input,
                                         "--",
                                         c.plugin};
        args.insert(args.end(), c.args.begin(), c.args.end());
        outcome r = bbshost(args, bbs.root());
        ASSERT_EQ(r.exit_code, 0) << row << ": " << r.err;
        // Bounded: a few MB whatever the count (not a table per node). Under
        // AddressSanitizer the shadow memory and quarantine hide the figure.
        if (!sanitized) {
            EXPECT_LT(r.max_rss_kb, 64 * 1024) << row;
        }

        std::string trace = bbs.read("trace").value_or("");
        EXPECT_EQ(static_cast<long>(bbs.list("JOIN").size()), c.files) << row;
        EXPECT_EQ(count_lines(trace, "access("), c.accesses) << row;
        EXPECT_EQ(count_lines(trace, "unlink("), c.unlinks) << row;
        EXPECT_EQ(count_lines(trace, "creat(\"C:\\\\JOIN"), c.creats) << row;
        EXPECT_EQ(count_lines(trace, "host_printf(\"\\x03   Node\\x01 "), c.node_lines) << row;
        EXPECT_NE(trace.find(c.must_call), std::string::npos) << row;
    }
}

} // namespace
