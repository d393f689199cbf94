// bbshost against bad input, as a real process: options, config files and
// drop files that cannot be used are refused with a message on stderr and
// exit 2 before anything is written. Node counts of 0 and -1, which a sysop
// cannot set, and 32767 run as the plug-ins' rules say.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "joinoff/joinoff.h"
#include "joinon/joinon.h"
#include "joinsend/joinsend.h"
#include "joinview/joinview.h"
#include "testkit/bbshost_process.h"
#include "testkit/harness.h"

namespace fs = std::filesystem;

namespace
{

// What one run of bbshost left for a test to judge. It is filled by position in bbshost() below,
// so the order of its members is part of the contract.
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
    // Positional initialisation: the values must stay in the order exit_code, out, err,
    // max_rss_kb. The two strings in the middle would swap without a compile error, and every
    // check on stderr would then read stdout.
    return {r.exit_code, r.out, r.err, r.max_rss_kb};
}

// Every file below root with its bytes.
std::map<std::string, std::string> snapshot(const std::string &root)
{
    // Keyed by full path and sorted, so two snapshots compare equal whatever order the directory
    // iterator happens to walk in. The map holds names and bytes only; a change of mode or time
    // does not show in it.
    std::map<std::string, std::string> files;
    for (auto &e : fs::recursive_directory_iterator(root)) {
        std::string bytes;
        // Only regular files are opened. Some tests put a FIFO in the folder, and opening one to
        // read would wait for a writer; it is recorded with empty bytes instead.
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // Folders get an entry too, so a run that creates or removes an empty folder changes the
        // snapshot as much as one that writes a file.
        files[e.path().string()] = e.is_directory() ? "<dir>" : bytes;
    }
    return files;
}

// Splits a command line at spaces. Runs of spaces give no empty words: in "a  b" the second search
// starts at 2 and ends at 2, so nothing is pushed and "b" follows. An empty argument or one with a
// space in it cannot be written this way; tests that need one list their arguments in a vector.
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
// GCC defines this macro under -fsanitize=address. The constant lets the memory limit in
// NodeCounts be skipped at run time, while the code of that check is still compiled in each build.
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature. The question stands in an #if of its own because a
// preprocessor without __has_feature could not parse the call, not even behind a defined() in the
// same condition.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

const std::string door32 = "0\n-1\n38400\nSome BBS\n1\nJohn Doe\nJD\n20\n60\n1\n";
// A file written as this is made a FIFO: nothing may hang on one.
const std::string fifo = "<fifo>";

// Each row is one bbshost run with a single thing wrong in it. The row passes when the exit code
// is 2, stderr is one short line that names the mistake, stdout is empty and the folder is byte
// for byte what it was before the run.
TEST(BadInput, RefusedWithExit2AndNothingWritten_BadOptionsConfigAndDropFiles)
{
    // Options before "--"; "@" in them stands for the BBS folder. Files are
    // written into the BBS folder before the run.
    struct Case {
        // Names the row in failure messages. The text "missing value" is also compared in the loop
        // below, so renaming that row changes how it is run.
        const char *name;
        // Passed in this order after the --drive for C: that the loop puts first. Only an "@" at
        // the start of an option is replaced.
        std::vector<std::string> options;
        // Name within the BBS folder, then the bytes. Bytes equal to the fifo constant make a FIFO
        // of that name instead of a file.
        std::vector<std::pair<std::string, std::string>> files;
        // A piece of text that must occur somewhere in stderr. It should be specific enough to
        // tell the intended refusal from another one, since exit 2 is common to them all.
        const char *says;
    } cases[] = {
        {"unknown option", {"--bogus"}, {}, "unknown option '--bogus'"},
        {"missing value", {"--node"}, {}, "--node needs a value"},
        {"node of 17 bits", {"--node", "40000"}, {}, "--node takes a whole number"},
        {"node count not a number", {"--nodes", "abc"}, {}, "--nodes takes a whole number"},
        {"flags of 33 bits", {"--flags", "0x100000000"}, {}, "--flags takes a number"},
        {"flags negative", {"--flags", "-1"}, {}, "--flags takes a number"},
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
        {"empty name", {"--user", ""}, {}, "--user needs a name"},
        {"blank alias", {"--alias", "   "}, {}, "--alias needs a name"},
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
        {"missing drop file",
         {"--config", "/dev/null", "--dropfile", "@/DOOR32.SYS"},
         {},
         "DOOR32.SYS"},
        {"empty drop file",
         {"--config", "/dev/null", "--dropfile", "@/DOOR32.SYS"},
         {{"DOOR32.SYS", ""}},
         "DOOR32.SYS"},
        {"DOOR32.SYS cut after 5 lines",
         {"--config", "/dev/null", "--dropfile", "@/DOOR32.SYS"},
         {{"DOOR32.SYS", "0\n-1\n38400\nSome BBS\n1\n"}},
         "line 6"},
        {"DOOR32.SYS node of 17 bits",
         {"--config", "/dev/null", "--dropfile", "@/DOOR32.SYS"},
         {{"DOOR32.SYS", door32 + "40000\n"}},
         "line 11"},
        {"DOOR32.SYS node not a number",
         {"--config", "/dev/null", "--dropfile", "@/DOOR32.SYS"},
         {{"DOOR32.SYS", door32 + "one\n"}},
         "line 11"},
        {"DOOR32.SYS handle of 33 bits",
         {"--config", "/dev/null", "--dropfile", "@/DOOR32.SYS"},
         {{"DOOR32.SYS", "2\n4294967296\n38400\nSome BBS\n1\nJohn Doe\nJD\n20\n60\n1\n3\n"}},
         "line 2"},
        {"DOOR32.SYS handle that is no socket",
         {"--config", "/dev/null", "--dropfile", "@/DOOR32.SYS"},
         {{"DOOR32.SYS", "2\n77\n38400\nSome BBS\n1\nJohn Doe\nJD\n20\n60\n1\n3\n"}},
         "line 2"},
        {"DOOR.SYS of 3 lines",
         {"--config", "/dev/null", "--dropfile", "@/DOOR.SYS"},
         {{"DOOR.SYS", "COM0:\n38400\n8\n"}},
         "DOOR.SYS"},
        {"DOOR.SYS node of 17 bits",
         {"--config", "/dev/null", "--dropfile", "@/DOOR.SYS"},
         {{"DOOR.SYS", "COM0:\n38400\n8\n99999\n" + std::string(27, '\n')}},
         "line 4"},
        // The sysop's mistakes that once ran silently.
        {"--config a folder", {"--config", "@/PB"}, {}, "PB: is a folder, not a file"},
        {"config a FIFO", {"--config", "@/fifo.conf"}, {{"fifo.conf", fifo}}, "not a regular file"},
        {"config of 300 KB",
         {"--config", "@/big.conf"},
         {{"big.conf", std::string(300 * 1024, '#')}},
         "larger than 256 KB"},
        {"config unknown section",
         {"--config", "@/bad.conf"},
         {{"bad.conf", "nodes = 2\n[sesion]\npause = 1\n"}},
         "bad.conf:2: unknown section [sesion]"},
        {"config empty unknown section",
         {"--config", "@/bad.conf"},
         {{"bad.conf", "nodes = 2\n\n[Bsb]\n"}},
         "bad.conf:3: unknown section [bsb]"},
        {"config node count 0",
         {"--config", "@/bad.conf"},
         {{"bad.conf", "nodes = 0\n"}},
         "bad.conf:1: nodes takes a whole number from 1 to 32767"},
        {"node count 0", {"--nodes", "0"}, {}, "--nodes takes a whole number from 1 to 32767"},
        {"node count -1", {"--nodes", "-1"}, {}, "--nodes takes a whole number from 1 to 32767"},
        {"node in octal is no number", {"--node", "0x10"}, {}, "--node takes a whole number"},
        {"config system folder on a drive with no folder",
         {"--config", "@/bad.conf"},
         {{"bad.conf", "drive = C=.\nsystem-dir = D:\\PB\\\n"}},
         "bad.conf:2: system-dir: D:\\PB\\ is on drive D:, which has no folder"},
        {"config text folder not a DOS path",
         {"--config", "@/bad.conf"},
         {{"bad.conf", "text-dir = /srv/bbs/TEXT\n"}},
         "bad.conf:1: text-dir takes a DOS path"},
        {"system folder on a drive with no folder",
         {"--system-dir", "E:\\PB"},
         {},
         "--system-dir: E:\\PB\\ is on drive E:, which has no folder"},
        {"text folder a drive letter and no path",
         {"--text-dir", "C:"},
         {},
         "--text-dir takes a DOS path"},
        {"trace over the config file",
         {"--trace", "@/bbshost.conf"},
         {{"bbshost.conf", "nodes = 2\n"}},
         "--trace: "},
        {"caller log over the config file",
         {"--caller-log", "@/bbshost.conf"},
         {{"bbshost.conf", "nodes = 2\n"}},
         "is not a caller log"},
        {"caller log a FIFO", {"--caller-log", "@/log"}, {{"log", fifo}}, "not a regular file"},
        {"bad node offset", {"--node-offset", "x"}, {}, "--node-offset takes a whole number"},
        {"drop file without a config",
         {"--dropfile", "@/DOOR32.SYS"},
         {{"DOOR32.SYS", door32 + "1\n"}},
         "no bbshost.conf in "},
        {"drop file a FIFO",
         {"--config", "/dev/null", "--dropfile", "@/DOOR32.SYS"},
         {{"DOOR32.SYS", fifo}},
         "not a regular file"},
        {"drop file of 100 KB",
         {"--config", "/dev/null", "--dropfile", "@/DOOR32.SYS"},
         {{"DOOR32.SYS", std::string(100 * 1024, '\n')}},
         "larger than 64 KB"},
        {"DOOR.SYS on COM100:",
         {"--config", "/dev/null", "--dropfile", "@/DOOR.SYS"},
         {{"DOOR.SYS", "COM100:\n" + std::string(30, '\n')}},
         "must be COM0: to COM99:, not 'COM100:'"},
        {"drop file of no kind known, with escape sequences",
         {"--config", "/dev/null", "--dropfile", "@/CALLINFO.BBS"},
         {{"CALLINFO.BBS", "\x1b]52;c;aGk=\x07\x1b[2J" + std::string(300, 'A') + "\n"}},
         "not a drop file of a kind bbshost reads (DOOR32.SYS, DOOR.SYS, DORINFOn.DEF); its first "
         "line is '\\x1b]52;c;aGk=\\x07\\x1b[2J"},
        {"bad number echoed with its controls made visible",
         {"--config", "@/bad.conf"},
         {{"bad.conf", "nodes = 4\x1b[2J\n"}},
         "not '4\\x1b[2J'"},
    };
    // The rows are independent: each gets a new folder, so no file of an earlier row can decide
    // the outcome of a later one.
    for (const auto &c : cases) {
        harness::temp_bbs bbs;
        // A failing mkfifo ends the whole test through ASSERT, not just this row, because the row
        // would then run against a folder that lacks the very file it is about.
        for (auto &[name, bytes] : c.files)
            if (bytes == fifo)
                ASSERT_EQ(::mkfifo(bbs.native(name).c_str(), 0600), 0) << c.name;
            else
                bbs.write(name, bytes);
        // Taken after the row's own files are in place, so they belong to the state that must not
        // change: a config or drop file that the run rewrote would show as well as a new file.
        auto before = snapshot(bbs.root());

        std::vector<std::string> args = {"run", "--drive", "C=" + bbs.root()};
        // A copy, since the "@" is expanded in it: with a root of /tmp/x, "@/bad.conf" becomes
        // "/tmp/x/bad.conf". For the empty name option[0] is the terminating null, which
        // std::string allows, and the option is passed on empty.
        for (std::string option : c.options) {
            if (option[0] == '@')
                option = bbs.root() + option.substr(1);
            args.push_back(option);
        }
        // In that row --node has to be the very last argument. With the usual tail something would
        // follow it, and the row would no longer test an option that has no value.
        if (std::string(c.name) != "missing value")
            args.insert(args.end(), {"--", "joinon", "C:\\JOIN"});
        outcome r = bbshost(args, bbs.root());

        // The code alone does not tell which check refused the run, so the text is compared as
        // well. Both print stderr on failure to show what was said instead.
        EXPECT_EQ(r.exit_code, 2) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos)
            << c.name << ": stderr says '" << r.err << "', not '" << c.says << "'";
        // The first newline must also be the last byte: one line, properly ended. With an empty
        // stderr both sides are npos, as 0 - 1 wraps around, so that case is left to the text
        // check above, which fails on it.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": one line: " << r.err;
        // Matters for the rows whose files hold escape bytes: the message may quote them only in
        // visible form, as \x1b, because stderr is usually a terminal that would obey them.
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << c.name << ": raw escape on stderr";
        // The CALLINFO.BBS row puts this to the test. The wording of its message and the escaped
        // start of the line take about 120 bytes, so with all 300 of the letters A echoed it would
        // exceed 400.
        EXPECT_LT(r.err.size(), 400u) << c.name << ": a long line is cut";
        EXPECT_EQ(r.out, "") << c.name;
        // Also catches output opened too early. In the row with a good --trace and an unwritable
        // --caller-log, a trace.txt created before the log was refused would appear here as a new
        // entry.
        EXPECT_EQ(snapshot(bbs.root()), before) << c.name << ": the BBS folder changed";
    }
}

// Command lines where the plug-in or the verb itself is the mistake. No --drive is added here; the
// arguments are run just as the row gives them.
TEST(BadInput, RefusedWithExit2_NoPlugin)
{
    struct Case {
        const char *name;
        // Split by words(), so a single space separates arguments well enough. The row ending in
        // "--" yields four words and leaves the plug-in list empty.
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

// The rows carry whole command lines, verb included, because three verbs are mixed here. Keeping
// the arguments in a vector also allows the empty plug-in name, which a line split at spaces could
// not express.
TEST(BadInput, RefusedWithExit2_SessionDemoAndEmptyPlugin)
{
    // "@" stands for the BBS folder; files are written there first.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> files;
        const char *says;
    } cases[] = {
        {"empty plug-in name", {"run", "--", ""}, {}, "no plug-in given"},
        {"session pause not a number",
         {"session", "--user", "A", "--pause", "three"},
         {},
         "--pause takes a whole number of seconds"},
        {"session config pause not a number",
         {"session", "--user", "A", "--config", "@/bad.conf"},
         {{"bad.conf", "drive = C=.\n[session]\npause = three\n"}},
         "bad.conf:3: pause takes a whole number of seconds"},
        {"session config join folder not a DOS path",
         {"session", "--user", "A", "--config", "@/bad.conf"},
         {{"bad.conf", "drive = C=.\n[session]\njoin-dir = JOIN\n"}},
         "bad.conf:3: join-dir takes a DOS path"},
        {"session config join folder on a drive with no folder",
         {"session", "--user", "A", "--config", "@/bad.conf"},
         {{"bad.conf", "drive = C=.\n[Session]\njoin-dir = J:\\JOIN\\\n"}},
         "bad.conf:3: join-dir: J:\\JOIN\\ is on drive J:, which has no folder"},
        {"session join folder not a DOS path",
         {"session", "--user", "A", "--join-dir", "/srv/bbs/JOIN"},
         {},
         "--join-dir takes a DOS path"},
        {"session unknown section",
         {"session", "--user", "A", "--config", "@/bad.conf"},
         {{"bad.conf", "[sesion]\npause = 1\n"}},
         "bad.conf:1: unknown section [sesion]"},
        {"session node count 0", {"session", "--user", "A", "--nodes", "0"}, {}, "--nodes takes"},
        {"session empty name", {"session", "--user", ""}, {}, "--user needs a name"},
        {"demo in a BBS folder",
         {"demo", "--dir", "@"},
         {{"bbshost.conf", "nodes = 4\n"}},
         "is not empty"},
        {"demo in a file",
         {"demo", "--dir", "@/bbshost.conf"},
         {{"bbshost.conf", "nodes = 4\n"}},
         "is not a folder"},
    };
    for (const auto &c : cases) {
        harness::temp_bbs bbs;
        for (auto &[name, bytes] : c.files)
            bbs.write(name, bytes);
        auto before = snapshot(bbs.root());
        std::vector<std::string> args;
        // A lone "@" works too: substr(1) of a one-character string is empty, so the argument
        // becomes the folder itself, as the demo row needs. An empty argument has a null at [0]
        // and stays empty.
        for (std::string a : c.args)
            args.push_back(a[0] == '@' ? bbs.root() + a.substr(1) : a);
        // The drive goes directly behind the verb, ahead of the row's own options. The demo rows
        // and the run row are left alone, as they are refused for reasons that need no drive.
        if (args[0] == "session")
            args.insert(args.begin() + 1, {"--drive", "C=" + bbs.root()});
        outcome r = bbshost(args, bbs.root());
        EXPECT_EQ(r.exit_code, 2) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        // For the demo rows this is the main point: refusing to unpack into a folder in use is
        // worth little if some files had already been put there.
        EXPECT_EQ(snapshot(bbs.root()), before) << c.name << ": the BBS folder changed";
    }
}

// Help that was asked for is a success: exit 0 and the text on stdout, so it can be piped. The row
// with "--node 2 -h" checks that help is also found behind another option.
TEST(BadInput, HelpOfEachVerb_Exit0)
{
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"run", "--help"}, "--dropfile FILE"},
        {{"run", "--node", "2", "-h"}, "--dropfile FILE"},
        {{"session", "--help"}, "--join-dir DOSPATH"},
        {{"demo", "--help"}, "--dir DIR"},
        {{"serve", "--help"}, "--listen ADDR:PORT"},
        {{"status", "-h"}, "--json"},
        {{"check-share", "--help"}, "delete while open"},
        {{"local-screen", "--help"}, "--follow"},
        {{"help"}, "bbshost VERB --help"},
    };
    for (const auto &c : cases) {
        harness::temp_bbs bbs;
        auto before = snapshot(bbs.root());
        outcome r = bbshost(c.args, bbs.root());
        EXPECT_EQ(r.exit_code, 0) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args[0] << ": " << r.out;
        // Keeps help apart from a usage error, which goes to stderr with exit 2 in the tests
        // above.
        EXPECT_EQ(r.err, "") << c.args[0];
        EXPECT_EQ(snapshot(bbs.root()), before) << c.args[0];
    }
}

// Over the file size limit (ulimit -f 0) a write fails as on a full disk:
// the verb says so and leaves nothing behind, never killed by SIGXFSZ.
TEST(BadInput, FileSizeLimit_AClearErrorAndNothingLeft)
{
    // The exit codes differ on purpose. The session must fail with 1 and give the system's reason,
    // while status and a run of joinon end with 0 under the same limit.
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char *says;
    } cases[] = {
        {{"session", "--node", "2", "--user", "Ann"}, 1, "File too large"},
        {{"status"}, 0, ""},
        {{"run", "--node", "2", "--", "joinon", "C:\\JOIN"}, 0, ""},
    };
    for (const Case &c : cases) {
        harness::temp_bbs bbs;
        // The drive is set here because none of these command lines has a --drive. The "." is
        // enough, as the run is started in the BBS folder.
        bbs.write("bbshost.conf", "nodes = 3\ndrive = C=.\n");
        // Made with the count constructor because a literal of null bytes would end at the first
        // one. The file exists before the snapshot, so a run that truncated it and then failed to
        // write would be noticed.
        bbs.write("PB/ONLINE.PRO", std::string(64, '\0'));
        auto before = snapshot(bbs.root());
        // Built by hand instead of through bbshost(), which offers no way to set the file size
        // limit.
        process::invocation p;
        p.args = c.args;
        p.dir = bbs.root();
        p.file_size_limit = 0;
        process::result r = process::run(p);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << ": " << r.err;
        // Rows with an empty text put no demand on stderr: find("") returns 0, never npos, so this
        // holds whatever was written.
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[0] << ": " << r.err;
        EXPECT_EQ(snapshot(bbs.root()), before) << c.args[0];
    }
}

// A file name or plug-in name that came from outside is shown neutralised
// in the message about it: no escape sequence of it reaches the terminal.
TEST(BadInput, NamesFromOutside_NeverReachTheTerminalRaw)
{
    // The plain part is what the test looks for to know that the name was shown, and the escape is
    // what must not come through. The C++ escape \x1b ends at "[", which is no hex digit, so the
    // string holds a single ESC byte there.
    const std::string bad = "/nonexist/\x1b[2J";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        // Null leaves the folder as it was set up. The drop file row needs a config, because a
        // drop file without one is refused before its name matters; in the last session row the
        // hostile name comes from the config itself.
        const char *config; // written as bbshost.conf
    } cases[] = {
        {"--trace", {"run", "--trace", bad, "--", "joinon", "C:\\JOIN"}, nullptr},
        {"--caller-log", {"run", "--caller-log", bad, "--", "joinon", "C:\\JOIN"}, nullptr},
        {"--config", {"run", "--config", bad, "--", "joinon", "C:\\JOIN"}, nullptr},
        {"--dropfile", {"run", "--dropfile", bad, "--", "joinon", "C:\\JOIN"}, "nodes = 2\n"},
        {"--local-screen", {"run", "--local-screen", bad, "--", "joinon", "C:\\JOIN"}, nullptr},
        {"--log", {"run", "--log", bad, "--", "joinon", "C:\\JOIN"}, nullptr},
        {"local-screen", {"local-screen", bad}, nullptr},
        {"check-share", {"check-share", bad}, nullptr},
        {"a plug-in name", {"run", "--", bad}, nullptr},
        {"a plug-in name from the config",
         {"session", "--user", "Ann"},
         "[session]\nlogon = /nonexist/\x1b[2J\n"},
        {"an unknown verb", {bad}, nullptr},
    };
    for (const Case &c : cases) {
        harness::temp_bbs bbs;
        if (c.config)
            bbs.write("bbshost.conf", c.config);
        outcome r = bbshost(c.args, bbs.root());
        // Both checks are needed. Without this one, a message that left the name out altogether
        // would pass the escape check below and prove nothing about how names are shown.
        EXPECT_NE(r.err.find("/nonexist/"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << c.what << ": " << r.err;
    }
}

// Each verb's help lists its own options, and no other verb's.
TEST(BadInput, HelpOfEachVerb_ListsOnlyItsOptions)
{
    // Both lists are looked up as plain substrings of the whole help text, so an option that is
    // merely mentioned in a sentence counts as listed.
    struct Case {
        const char *verb;
        // The trailing space in serve's "--node " is deliberate: without it the search would also
        // hit inside "--nodes" and report an option that is not there.
        std::vector<const char *> has, lacks;
    } cases[] = {
        {"run", {"--input TEXT", "--dropfile FILE", "--node N"}, {"--listen", "--json", "--pause"}},
        {"session",
         {"--pause N", "--dropfile FILE", "--join-dir"},
         {"--input", "--listen", "--json"}},
        {"serve",
         {"--listen ADDR:PORT", "--idle MINUTES", "--pause N"},
         {"--node ", "--user", "--dropfile", "--input", "--json"}},
        {"status",
         {"--json", "--join-dir DOSPATH", "--nodes K"},
         {"--user", "--input", "--listen"}},
    };
    for (const Case &c : cases) {
        harness::temp_bbs bbs;
        outcome r = bbshost({c.verb, "--help"}, bbs.root());
        EXPECT_EQ(r.exit_code, 0) << c.verb;
        for (const char *option : c.has)
            EXPECT_NE(r.out.find(option), std::string::npos) << c.verb << " lacks " << option;
        for (const char *option : c.lacks)
            EXPECT_EQ(r.out.find(option), std::string::npos) << c.verb << " has " << option;
    }
    harness::temp_bbs bbs;
    outcome v = bbshost({"--version"}, bbs.root());
    EXPECT_EQ(v.exit_code, 0);
    // rfind with position 0 can only match at the very start, which makes this a test for a
    // prefix. The version that follows is not checked, so a release does not break the test.
    EXPECT_EQ(v.out.rfind("bbshost ", 0), 0u) << v.out;
}

// serve and status run a BBS that is there: in a folder with no config they
// stop and say where they looked, unless options name the nodes and drives.
TEST(BadInput, ServeAndStatusInAFolderWithNoConfig_Exit2)
{
    harness::temp_bbs bbs;
    // Ensures that no config is there, whatever the fixture put in the folder; removing a file
    // that does not exist is no error. It has to come before the snapshot, or the removal itself
    // would count as a change.
    fs::remove(bbs.native("bbshost.conf"));
    auto before = snapshot(bbs.root());
    // The two verbs share one folder. That works because a refused run must change nothing, which
    // is checked after each of them.
    for (const char *verb : {"serve", "status"}) {
        outcome r = bbshost({verb}, bbs.root());
        EXPECT_EQ(r.exit_code, 2) << verb << ": " << r.err;
        EXPECT_NE(r.err.find("no bbshost.conf in " + bbs.root()), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(bbs.root()), before) << verb;
    }
    // The counterpart: the same folder, still without a config, is accepted once --nodes and
    // --drive supply what the config would have said.
    outcome r = bbshost({"status", "--nodes", "2", "--drive", "C=" + bbs.root()}, bbs.root());
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The preflight on a folder of this machine: every try passes and none
// leaves a file.
TEST(BadInput, CheckShareOnALocalFolder_EveryTryPasses_NothingLeft)
{
    harness::temp_bbs bbs;
    auto before = snapshot(bbs.root());
    outcome r = bbshost({"check-share", bbs.native("JOIN")}, bbs.root());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The exit code and the report are checked separately, so a try reported as failed cannot hide
    // behind an exit code of 0.
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    // Each try has to be reported by name with "ok" and three spaces before it. A try that was
    // silently left out would pass the search for FAIL, but not this one.
    for (const char *tried : {"O_EXCL: honoured", "case: names are kept",
                              "delete while open: allowed", "clock: the share's time"})
        EXPECT_NE(r.out.find(std::string("ok   ") + tried), std::string::npos) << tried;
    // The tries create, rename or delete files in JOIN, and the snapshot covers the whole BBS
    // folder, so a leftover in either place is found.
    EXPECT_EQ(snapshot(bbs.root()), before);
}

// How many lines of the trace start with prefix.
long count_lines(const std::string &trace, const std::string &prefix)
{
    // Looks at line starts only, so a call quoted in the middle of a line is not counted.
    // "unlink(a)\nunlink(b)" with the prefix "unlink(" gives 2: the last line counts even without
    // a newline. A line shorter than the prefix cannot match by running into the next, as long as
    // the prefix has no newline in it.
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

// Counts below 1 must make the plug-ins do no work per node and still finish normally. 32767 is
// the largest value of a std::int16_t, where a node counter of that width has no room for one more
// step, and where memory per node would add up.
TEST(NodeCounts, RunAsThePluginsSay_ZeroNegativeAndLargest)
{
    // Node 1 of count; files: join files expected afterwards; the trace
    // counts: existence tests, removals, creations, node lines of joinsend.
    struct Case {
        // Used twice: as the program name, argv[0], and as the key into the table of entry points
        // for the runs in this process.
        const char *plugin;
        int count;
        std::vector<std::string> args;
        const char *input;
        // For 32767 nodes the figures follow from the count: 32766 files is one for each node but
        // node 1, which runs the plug-in, and 3 * 32767 = 98301 is three calls per node, the own
        // node included.
        long files, accesses, unlinks, creats, node_lines;
        // Proof that the plug-in really ran. In the rows with count 0 or -1 all five figures are
        // 0, which an empty trace would satisfy just as well. Control characters are written as in
        // the trace, as the visible text \x0c.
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
        std::string trace;
        if (c.count < 1) {
            // Host data bbshost refuses from a sysop: the plug-in in-process.
            struct {
                // The entry points by name, called directly. The options of bbshost take 1 to
                // 32767 nodes only, so a count of 0 or -1 can reach a plug-in just by this way.
                const char *name;
                host::plugin_main main;
            } mains[] = {{"joinon", joinon_main},
                         {"joinoff", joinoff_main},
                         {"joinview", joinview_main},
                         {"joinsend", joinsend_main}};
            harness::run_options o;
            o.node = 1;
            // The cast loses nothing here, as this branch only sees 0 and -1.
            o.nodes = static_cast<std::int16_t>(c.count);
            o.input = c.input;
            // Laid out as for a C main: the program's name first, then the arguments of the row.
            std::vector<std::string> argv = {c.plugin};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            // A plug-in name that is not in the table runs nothing and leaves the trace empty; the
            // must_call check then fails. The newline added to each line gives the trace the same
            // form as the file read in the other branch, so count_lines serves both.
            for (auto &m : mains)
                if (std::string(m.name) == c.plugin)
                    for (auto &line : harness::run(m.main, bbs, o, argv).trace)
                        trace += line + "\n";
        } else {
            // The trace goes into the BBS folder itself and not into JOIN, where it would be
            // counted as one more join file. --input is passed even when it is empty, so the
            // plug-in gets defined input in each row.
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
            // Ends the whole test on failure: without a finished run the counts below would only
            // add misleading errors.
            ASSERT_EQ(r.exit_code, 0) << row << ": " << r.err;
            // Bounded: a few MB whatever the count (not a table per node). Under
            // AddressSanitizer the shadow memory and quarantine hide the figure.
            if (!sanitized) {
                // 64 * 1024 KB is 64 MB, measured over bbshost and the plug-in. A table of 2 KB
                // per node would take 65534 KB by itself and leave 2 KB for everything else, so it
                // could not stay under the limit.
                EXPECT_LT(r.max_rss_kb, 64 * 1024) << row;
            }

            // If the file was not written the trace is taken as empty, and the checks below report
            // it with the name of the row.
            trace = bbs.read("trace").value_or("");
        }
        // Counts what is really in the folder, independent of the trace. Together with the creat
        // count it shows that the files which were created are also still there at the end.
        EXPECT_EQ(static_cast<long>(bbs.list("JOIN").size()), c.files) << row;
        EXPECT_EQ(count_lines(trace, "access("), c.accesses) << row;
        EXPECT_EQ(count_lines(trace, "unlink("), c.unlinks) << row;
        // Only creations under C:\JOIN count. The trace doubles each backslash, and the C++
        // literal doubles them again, hence the four in a row.
        EXPECT_EQ(count_lines(trace, "creat(\"C:\\\\JOIN"), c.creats) << row;
        // \x03 and \x01 are matched as visible text, the way the trace writes control characters,
        // not as the bytes themselves. Only joinsend's row for 32767 nodes expects such lines, one
        // per node.
        EXPECT_EQ(count_lines(trace, "host_printf(\"\\x03   Node\\x01 "), c.node_lines) << row;
        EXPECT_NE(trace.find(c.must_call), std::string::npos) << row;
    }
}

} // namespace
