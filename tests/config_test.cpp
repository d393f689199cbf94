// The config file: node settings set once for the BBS, overridden by
// options; other sections kept for their readers; bad lines refused with
// the file and the line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bbshost/sysop/config.h"
#include "bbshost/sysop/node_options.h"
#include "bbshost/sysop/notes.h"
#include "bbshost/sysop/settings.h"
#include "testkit/bbshost_process.h"
#include "testkit/harness.h"

namespace
{

TEST(Config, ReadsNodeSettings_AndKeepsOtherSections)
{
    harness::temp_bbs bbs;
    // Creates the folder share: a drive whose folder does not exist is refused.
    bbs.write("share/x", "");
    std::string text = "# the BBS in this folder\n"
                       "nodes = 4\n"
                       "system-dir = C:\\PB\n"
                       "text-dir = C:\\PB\\TEXT\\ ; screens\n"
                       "drive = C=.\n"
                       "drive = d=share\n"
                       "charset = cp437\n"
                       "multitasker = desqview\n"
                       "\n"
                       "[session]\n"
                       "menu = MENU\n"
                       "Idle-Minutes = 5\n";
    bbs.write("bbshost.conf", text);
    bbshost::config_file config = bbshost::read_config_file(bbs.native("bbshost.conf"));
    bbshost::bbs_settings b = bbshost::read_bbs_settings(config);
    EXPECT_EQ(b.nodes, 4);
    EXPECT_EQ(b.system_dir, "C:\\PB\\");
    EXPECT_EQ(b.text_dir, "C:\\PB\\TEXT\\");
    ASSERT_EQ(b.drives.size(), 2u);
    // Folders are taken from where the config file is, and the drive letter comes out as a
    // capital.
    EXPECT_EQ(b.drives[0], std::make_pair('C', bbs.root() + "/"));
    EXPECT_EQ(b.drives[1], std::make_pair('D', bbs.root() + "/share"));
    EXPECT_EQ(b.charset, "cp437");
    EXPECT_EQ(b.multitasker, "desqview");

    // Sections and keys are found whatever their case, while the value keeps its own.
    const bbshost::config_value *menu = config.find("Session", "MENU");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->value, "MENU");
    EXPECT_EQ(menu->line, 11);
    auto idle = config.find("session", "idle-minutes");
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->line, 12);
    // Lines before the first section header belong to [bbs]. A lookup stays within its section, so
    // nodes is not found under [session].
    EXPECT_EQ(config.all("bbs", "drive").size(), 2u);
    EXPECT_EQ(config.find("session", "nodes"), nullptr);
    // Reading the [bbs] settings above let idle-minutes pass; it is refused only when the reader
    // of [session] says which keys it knows. The message gives the key in small letters although
    // the file has capitals.
    try {
        config.refuse_unknown_keys("session", {"menu"});
        ADD_FAILURE() << "idle-minutes was taken";
    } catch (const bbshost::config_error &e) {
        EXPECT_EQ(e.message,
                  bbs.native("bbshost.conf") + ":12: unknown key 'idle-minutes' in [session]");
    }
}

TEST(Config, RefusesBadLine_NamingFileAndLine)
{
    struct Case {
        const char *what;
        // The message as it follows the file name. It may stop early, as with multitasker, where
        // the list of names is left out.
        std::string text, message;
    };
    const std::vector<Case> cases = {
        {"unknown key", "nodes = 2\nnode-count = 3\n", ":2: unknown key 'node-count' in [bbs]"},
        {"bad number", "\nnodes = four\n",
         ":2: nodes takes a whole number from 1 to 32767, not 'four'"},
        {"no nodes", "nodes = 0\n", ":1: nodes takes a whole number from 1 to 32767, not '0'"},
        {"bad drive", "drive = CC=/srv\n",
         ":1: drive takes LETTER=FOLDER, such as C=/srv/bbs, not 'CC=/srv'"},
        {"drive folder missing", "drive = E=/no/such/folder\n",
         ":1: drive E: no folder /no/such/folder"},
        {"system folder not a DOS path", "system-dir = /srv/bbs/PB\n",
         ":1: system-dir takes a DOS path such as C:\\PB\\, not '/srv/bbs/PB'"},
        {"bad charset", "charset = latin1\n", ":1: charset takes utf8 or cp437, not 'latin1'"},
        {"bad multitasker", "multitasker = os9\n", ":1: multitasker takes one of"},
        {"not key = value", "nodes = 2\njust words\n", ":2: not a 'key = value' line"},
        {"broken section", "[session\n", ":1: not a 'key = value' line"},
        {"indented line", "system-dir = C:\\PB\\\n  nodes = 3\n", ":2: an indented line"},
        {"line too long", "text-dir = C:\\" + std::string(300, 'A') + "\n",
         ":1: the line is too long"},
    };
    for (const auto &c : cases) {
        // Stays like this when no error is thrown, so a bad line that gets through shows up as
        // accepted in the failure text.
        std::string message = "<accepted>";
        try {
            // The text is passed in directly; the path is there to be named in the messages.
            bbshost::config_file config =
                bbshost::parse_config_text(c.text, "/srv/bbs/bbshost.conf");
            bbshost::read_bbs_settings(config);
        } catch (const bbshost::config_error &e) {
            message = e.message;
        }
        // rfind with position 0 looks at the start alone, so this asks whether the message begins
        // with the expected text.
        EXPECT_EQ(message.rfind("/srv/bbs/bbshost.conf" + c.message, 0), 0u)
            << c.what << ": " << message;
    }
}

// bbshost run reads bbshost.conf in the folder it runs in, or --config
// FILE; options win over it; a bad file stops the run before the plug-in.
TEST(Config, RunTakesConfig_OptionsOverride)
{
    harness::temp_bbs bbs;
    bbs.write("bbshost.conf", "nodes = 3\nsystem-dir = C:\\SYS\\\ndrive = C=.\n");
    // The second line is both a repeat and a bad number; the message expected below is the one
    // about the number.
    bbs.write("bad.conf", "nodes = 3\nnodes = lots\n");
    std::string trace = bbs.native("trace.txt");
    struct Case {
        const char *what;
        std::vector<std::string> options;
        int exit_code;
        std::string traced; // in the trace
        std::string err;    // on stderr
    };
    const std::vector<Case> cases = {
        {"bbshost.conf of the folder", {}, 0, "# run \"joinon\" \"C:\\\\JOIN\" node 1 of 3\n", ""},
        {"--nodes wins", {"--nodes", "5"}, 0, " node 1 of 5\n", ""},
        {"--config FILE",
         {"--config", bbs.native("bad.conf")},
         2,
         "",
         bbs.native("bad.conf") + ":2: nodes takes a whole number"},
        {"missing --config FILE",
         {"--config", bbs.native("none.conf")},
         2,
         "",
         bbs.native("none.conf") + ": cannot be read"},
    };
    for (const auto &c : cases) {
        // Removes the trace of the case before, which would otherwise be read as this one's when
        // the run stops early.
        std::filesystem::remove(trace);
        process::invocation p;
        p.dir = bbs.root();
        p.args = {"run", "--trace", trace};
        // Options have to come before the "--"; what follows it is the plug-in and its own
        // arguments.
        p.args.insert(p.args.end(), c.options.begin(), c.options.end());
        p.args.insert(p.args.end(), {"--", "joinon", "C:\\JOIN"});
        process::result r = process::run(p);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.err;
        // A trace that was never created and an empty one count the same: in both no plug-in ran.
        std::string lines = bbs.read("trace.txt").value_or("");
        if (c.traced.empty())
            EXPECT_EQ(lines, "") << c.what; // no plug-in ran
        else
            EXPECT_NE(lines.find(c.traced), std::string::npos) << c.what << ":\n" << lines;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    }
}

// What options and the config give the plug-ins, read back from the files
// another node reads: names in CP437, numbers in decimal, a door's node
// moved by its package's offset.
TEST(Config, OptionsReachOtherNodes_CP437NamesDecimalNumbersNodeOffset)
{
    struct Case {
        const char *what;
        std::vector<std::string> options;
        std::string conf;        // bbshost.conf; empty: --config /dev/null
        std::string file, bytes; // a join file another node reads, its first bytes
    } cases[] = {
        {"UTF-8 --user on a UTF-8 charset",
         {"--user", "Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m", "--charset", "utf8"},
         "",
         "JOIN/JOINED1.2",
         std::string("Zo\x89 \x8fngstr\x94m") + std::string(24, '\0')},
        {"UTF-8 --user on a CP437 charset: the bytes as given",
         {"--user", "Zo\xc3\xab", "--charset", "cp437"},
         "",
         "JOIN/JOINED1.2",
         std::string("Zo\xc3\xab") + std::string(32, '\0')},
        {"--node 010 is node 10",
         {"--node", "010", "--nodes", "12"},
         "",
         "JOIN/JOINED10.1",
         "SYSOP"},
        {"drop file node 1, offset 4 from the config",
         {"--dropfile", "DOOR32.SYS"},
         "nodes = 8\nnode-offset = 4\n",
         "JOIN/JOINED5.1",
         "Robert Builder"},
        {"--node-offset wins over the config",
         {"--dropfile", "DOOR32.SYS", "--node-offset", "006"},
         "nodes = 8\nnode-offset = 4\n",
         "JOIN/JOINED7.1",
         "Robert Builder"},
    };
    for (const auto &c : cases) {
        harness::temp_bbs bbs;
        // The sixth line is the caller's name and the last the node. The file is there in every
        // case but is read only where --dropfile names it.
        bbs.write("DOOR32.SYS", "2\n-1\n38400\nPkg\n1\nRobert Builder\nBob\n20\n60\n1\n1\n");
        process::invocation p;
        p.dir = bbs.root();
        p.args = {"run", "--drive", "C=" + bbs.root()};
        // An empty config keeps the result from depending on a file found elsewhere; the cases
        // with a config of their own get their node count from it.
        if (c.conf.empty())
            p.args.insert(p.args.end(), {"--config", "/dev/null", "--nodes", "2"});
        else
            bbs.write("bbshost.conf", c.conf);
        p.args.insert(p.args.end(), c.options.begin(), c.options.end());
        p.args.insert(p.args.end(), {"--", "joinon", "C:\\JOIN"});
        process::result r = process::run(p);
        EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
        std::string bytes = bbs.read(c.file).value_or("<none>");
        // Compares no further than the expected bytes, so a case can give just the name and leave
        // out the filling.
        EXPECT_EQ(bytes.substr(0, c.bytes.size()), c.bytes) << c.what;
    }
}

// A door's node above the node count: the sysop is told in the log, the
// caller's terminal (a door's stderr may be it) hears nothing.
TEST(Config, DoorNodeAboveTheCount_WarnsInTheLogNotOnStderr)
{
    harness::temp_bbs bbs;
    // The last line puts the caller on node 5, one above the count of 4 in the config.
    bbs.write("DOOR32.SYS", "2\n-1\n38400\nPkg\n1\nRobert Builder\nBob\n20\n60\n1\n5\n");
    bbs.write("bbshost.conf", "nodes = 4\nlog = notes.log\n");
    process::invocation p;
    p.dir = bbs.root();
    p.args = {"run",        "--drive", "C=" + bbs.root(), "--dropfile",
              "DOOR32.SYS", "--",      "joinoff",         "C:\\JOIN"};
    process::result r = process::run(p);
    // The node above the count is worth a note but does not stop the run: the plug-in still works
    // and the caller is still logged off.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string log = bbs.read("notes.log").value_or("");
    EXPECT_NE(log.find(" node 5: node 5 is above the node count 4"), std::string::npos) << log;
    EXPECT_NE(log.find(" node 5: the caller was logged off\n"), std::string::npos) << log;
    EXPECT_TRUE(bbshost::looks_like_sysop_log(log)) << log;

    // without a log a door's notes go to the system log; at a terminal, to stderr
    bbs.write("bbshost.conf", "nodes = 4\n");
    // The same door again, now without the log line; its stderr has to stay empty as before.
    r = process::run(p);
    EXPECT_EQ(r.err, "");
    // Without --dropfile this is no door and the node is the default one, within the count. So the
    // note about the logoff is the whole of stderr, and no warning comes with it.
    p.args = {"run", "--drive", "C=" + bbs.root(), "--", "joinoff", "C:\\JOIN"};
    r = process::run(p);
    EXPECT_EQ(r.err, "bbshost run: the caller was logged off\n");
}

// A door given on the command line all that the config would give runs in
// a folder with none: the node from the drop file, the folders from the
// options.
TEST(Config, DoorWithNodesSystemDirAndDrive_NeedsNoConfig)
{
    harness::temp_bbs bbs;
    // Makes sure there is no config to fall back on; removing a file that does not exist is not an
    // error.
    std::filesystem::remove(bbs.native("bbshost.conf"));
    bbs.write("DOOR32.SYS", "2\n-1\n38400\nPkg\n1\nRobert Builder\nBob\n20\n60\n1\n3\n");
    process::invocation p;
    p.dir = bbs.root();
    p.args = {"run",      "--dropfile", "DOOR32.SYS",      "--nodes", "4",      "--system-dir",
              "C:\\PB\\", "--drive",    "C=" + bbs.root(), "--",      "joinon", "C:\\JOIN"};
    process::result r = process::run(p);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The name proves two things at once: the 3 comes from the last line of the drop file, and the
    // file lands under the root because --drive maps C: there.
    EXPECT_TRUE(bbs.exists("JOIN/JOINED3.1")) << r.err;
}

// The guide's example config file, as written there, runs a plug-in.
TEST(Config, TheGuidesExampleWorksAsWritten)
{
    // JOIN_SOURCE_DIR comes from the build. If the guide cannot be opened the text stays empty,
    // and the ASSERT below reports the example as not found.
    std::ifstream in(std::string(JOIN_SOURCE_DIR) + "/docs/sysop.md");
    std::stringstream guide;
    guide << in.rdbuf();
    std::string text = guide.str();
    // Looks for the opening fence together with the example's first line, since the guide may hold
    // other blocks. That line has to stay as it is for the test to find it.
    size_t start = text.find("```\n# /srv/bbs/bbshost.conf\n");
    ASSERT_NE(start, std::string::npos) << "no example config in docs/sysop.md";
    // Steps over the three backquotes and the line break. The example then runs up to the next
    // fence, its own comment line included.
    start += 4;
    std::string example = text.substr(start, text.find("```", start) - start);

    harness::temp_bbs bbs;
    bbs.write("bbshost.conf", example);
    std::string trace = bbs.native("trace.txt");
    process::invocation p;
    p.dir = bbs.root();
    p.args = {"run", "--trace", trace, "--", "joinon", "C:\\JOIN"};
    process::result r = process::run(p);
    EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << example;
    // The 4 is the node count in the guide's example; a change there has to be made here too.
    EXPECT_NE(bbs.read("trace.txt").value_or("").find(" node 1 of 4\n"), std::string::npos);
}

// Every key of the config file, from the table of settings: a bad value and
// a second line of the same key each name the file and the line. A key that
// takes any text has no bad value; a new key must be put in one list or the
// other.
TEST(Config, EveryKeyOfTheTable_BadValueAndRepeatNameFileAndLine)
{
    // The good value has to be accepted on its own, with no other line in the file, because it is
    // also used for the check on repeats.
    struct values {
        const char *good, *bad; // bad null: the key takes any text
    };
    const std::map<std::string, values> keys = {
        {"nodes", {"2", "0"}},
        {"system-dir", {"C:\\PB\\", "/srv/bbs/PB"}},
        {"text-dir", {"C:\\PB\\TEXT\\", "TEXT"}},
        {"drive", {"C=.", "Q"}},
        {"charset", {"cp437", "latin1"}},
        {"multitasker", {"none", "os9"}},
        {"node-offset", {"4", "-1"}},
        {"io", {"stdio", "socket"}},
        {"node-from-name", {"hex", "decimal"}},
        {"log", {"notes.log", ""}},
        {"lease", {"30", "1"}},
        {"join-dir", {"C:\\JOIN\\", "JOIN"}},
        {"pause", {"0", "three"}},
        {"info", {"Oslo", nullptr}},
        {"menu", {"MENU", nullptr}},
        {"rip-menu", {"MENU", nullptr}},
        {"logon", {"joinon C:\\JOIN\\", nullptr}},
        {"logoff", {"joinoff C:\\JOIN\\", nullptr}},
        {"view", {"joinview C:\\JOIN\\ 0 MENU", nullptr}},
        {"send", {"joinsend C:\\JOIN\\", nullptr}},
        {"listen", {"127.0.0.1:2323", "2323"}},
        {"limit", {"2", "0"}},
        {"idle", {"5", "soon"}},
        {"ssh", {"127.0.0.1:2222", "2222"}},
        {"ssh-login", {"20", "0"}},
    };
    harness::temp_bbs bbs;
    const std::string file = bbs.native("bbshost.conf");
    // Writes the text as the config file, lets the options be completed from it and returns the
    // message of the refusal, or <accepted>. The options are new on each call, so nothing is left
    // from the text before. The last return names std::string because a lambda's returns must all
    // have the same type.
    auto refusal = [&](const std::string &text) {
        bbs.write("bbshost.conf", text);
        bbshost::node_options o;
        o.config_path = file;
        try {
            bbshost::complete_node_options(o);
            bbshost::check_join_dir(o);
        } catch (const bbshost::usage_error &e) {
            return e.message;
        }
        return std::string("<accepted>");
    };
    for (const bbshost::setting &row : bbshost::settings_table) {
        // A row without a section has no place in the config file, so there is no line to try.
        if (!row.section)
            continue;
        std::string key = row.key;
        auto it = keys.find(key);
        // Stops the test at a key in the table that the list above lacks, so a new setting cannot
        // go in without a good value and a decision about a bad one.
        ASSERT_NE(it, keys.end()) << key << ": a key this test does not know";
        std::string head = "# a comment\n[" + std::string(row.section) + "]\n";
        std::string line = key + " = " + it->second.good + "\n";
        EXPECT_EQ(refusal(head + line), "<accepted>") << key;
        if (it->second.bad) {
            std::string said = refusal(head + key + " = " + it->second.bad + "\n");
            // The space after the key makes sure the whole name is meant: a message about logon
            // would not pass for one about log.
            EXPECT_EQ(said.rfind(file + ":3: " + key + " ", 0), 0u) << key << ": " << said;
        }
        // A repeatable key may stand on several lines, as drive does with one line for each
        // letter.
        if (!row.repeatable) {
            EXPECT_EQ(refusal(head + line + line),
                      file + ":4: " + key + " is set twice (first at line 3)");
        }
    }
    for (const char *section : {"bbs", "session", "serve"})
        EXPECT_EQ(refusal(std::string("[") + section + "]\n\nbogus = 1\n"),
                  file + ":3: unknown key 'bogus' in [" + section + "]");
}

} // namespace
