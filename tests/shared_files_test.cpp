// The host's files in shared folders: nothing lost (files appear whole or
// not at all, a replaced file is not deleted, a delete a share refuses still
// frees the name) and hostile files refused (a symlink or FIFO under any
// name the host opens or creates).
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "joinoff/joinoff.h"
#include "joinon/joinon.h"
#include "joinsend/joinsend.h"
#include "joinview/joinview.h"
#include "node/file_fence.h"
#include "node/online.h"
#include "node/shared_file.h"
#include "testkit/bbshost_process.h"
#include "testkit/harness.h"

namespace fs = std::filesystem;
using harness::run;
using harness::run_options;
using harness::temp_bbs;

namespace
{

// Shared by the joinview runs made in this process. The folder argument is the JOIN folder of the
// row's own temp_bbs, and MENU is why a row below plants PB/TEXT/MENU.ANS.
const std::vector<std::string> view_args = {"joinview", "C:\\JOIN\\", "0", "MENU"};

// A message record from node 2, as joinsend writes it.
std::string message(const std::string &name, const std::string &text)
{
    // The record has a fixed length: a 36-byte name, three spaces, text up to column 99 and three
    // NUL bytes, 102 in all. resize also cuts, so a name over 36 bytes or a text over 60 loses its
    // tail instead of shifting the fields.
    std::string r = name;
    r.resize(36, ' ');
    r += "   " + text;
    r.resize(99, ' ');
    r.append(3, '\0');
    return r;
}

// Another node's writer: a new file renamed over the name.
void replace(const temp_bbs &bbs, const std::string &relative, const std::string &bytes)
{
    // The new bytes get their own inode, and the rename swaps the name to it in one step. A
    // descriptor opened earlier still reads the old file, which is what tells this apart from
    // bbs.write on the same name.
    bbs.write(relative + ".new", bytes);
    fs::rename(bbs.native(relative + ".new"), bbs.native(relative));
}

// What the host has left under its own temporary or set-aside names in dir. A test uses it to tell
// a file that is really gone from one that was only renamed out of sight.
std::vector<std::string> private_files(const temp_bbs &bbs, const std::string &dir)
{
    std::vector<std::string> names;
    for (auto &name : bbs.list(dir))
        if (node::is_private_name(name))
            names.push_back(name);
    return names;
}

// Small enough to fill; false where this machine cannot mount one.
bool mount_small_tmpfs(const std::string &dir)
{
    // The directory is made even when the mount then fails, so a caller can still run a plugin on
    // it. Mounting needs privileges, so false is an ordinary answer here.
    fs::create_directories(dir);
    return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k") == 0;
}

// Each row goes through setup, act and check on a fresh BBS. The options are passed by reference,
// so setup can install failure hooks and act can change them between two runs.
TEST(SharedFiles, NothingLost)
{
    struct Case {
        const char *what;
        std::function<void(temp_bbs &, run_options &)> setup;
        std::function<harness::run_result(temp_bbs &, run_options &)> act;
        std::function<void(temp_bbs &, const harness::run_result &)> check;
    } cases[] = {
        {"a message that replaces the one being read stays for the next run",
         [](temp_bbs &bbs, run_options &o) {
             // The files of this row end in .5, so the run must be node 5 to be their reader, and
             // there must be at least five nodes.
             o.node = 5;
             o.nodes = 5;
             bbs.write("JOIN/IN_MSG2.5", message("ANN", "first"));
             // The second message lands while the caller reads the first.
             o.fail.unlink = [&bbs](const std::string &) {
                 // The swap is made inside the delete hook, after the text has been read, so the
                 // delete is asked for while the name already belongs to a different file.
                 replace(bbs, "JOIN/IN_MSG2.5", message("ANN", "second"));
                 return false;
             };
         },
         [](temp_bbs &bbs, run_options &o) { return run(joinview_main, bbs, o, view_args); },
         [](temp_bbs &bbs, const harness::run_result &r) {
             EXPECT_NE(r.printed.find("first"), std::string::npos);
             // Comparing the whole list demands exactly one attempt, and one that reported failure
             // to the plugin. A success here would mean that the unread second message had been
             // taken.
             EXPECT_EQ(r.calls("unlink"),
                       std::vector<std::string>{"unlink(\"C:\\\\JOIN\\\\IN_MSG2.5\") = -1"});
             EXPECT_EQ(bbs.read("JOIN/IN_MSG2.5"), message("ANN", "second"));
         }},
        {"a message renamed over the name between the check and the delete stays",
         [](temp_bbs &bbs, run_options &o) {
             o.node = 5;
             o.nodes = 5;
             bbs.write("JOIN/IN_MSG2.5", message("ANN", "first"));
             // This hook fires later than fail.unlink: the host has already compared the file with
             // the one it read. Only a delete that copes with a swap at this point passes the row.
             o.fail.before_remove = [&bbs](const std::string &) {
                 replace(bbs, "JOIN/IN_MSG2.5", message("ANN", "second"));
             };
         },
         [](temp_bbs &bbs, run_options &o) { return run(joinview_main, bbs, o, view_args); },
         [](temp_bbs &bbs, const harness::run_result &r) {
             EXPECT_NE(r.printed.find("first"), std::string::npos);
             // The second message must be neither shown nor removed, since it is still unread and
             // has to wait for the next run.
             EXPECT_EQ(r.printed.find("second"), std::string::npos);
             EXPECT_EQ(bbs.read("JOIN/IN_MSG2.5"), message("ANN", "second"));
             EXPECT_TRUE(private_files(bbs, "JOIN").empty()) << "the first is gone, not aside";
         }},
        {"a message rewritten in place while it is read stays too",
         [](temp_bbs &bbs, run_options &o) {
             o.node = 5;
             o.nodes = 5;
             bbs.write("JOIN/IN_MSG2.5", message("ANN", "first"));
             o.fail.unlink = [&bbs](const std::string &) {
                 // The name keeps its file and only the content changes. Since message() pads
                 // every record to 102 bytes, the extra "!" makes the file 103 bytes long, so it
                 // differs in size even if both writes get the same timestamp.
                 bbs.write("JOIN/IN_MSG2.5", message("ANN", "second, in place") + "!");
                 return false;
             };
         },
         [](temp_bbs &bbs, run_options &o) { return run(joinview_main, bbs, o, view_args); },
         [](temp_bbs &bbs, const harness::run_result &) {
             EXPECT_TRUE(bbs.exists("JOIN/IN_MSG2.5"));
         }},
        {"a delete the share's lock refuses frees the name; the sweep removes the file",
         [](temp_bbs &bbs, run_options &o) {
             bbs.write("JOIN/JOINED2.1", harness::name_field("ANN"));
             // Every delete in the first run gets EBUSY, as from a share where somebody holds the
             // file open.
             o.fail.unlink_errno = [](const std::string &) { return EBUSY; };
         },
         [](temp_bbs &bbs, run_options &o) {
             auto first = run(joinview_main, bbs, o, view_args);
             EXPECT_NE(first.printed.find("ANN"), std::string::npos);
             // With the hook gone the second run could delete normally, so what it shows depends
             // only on what the first run left under the name.
             o.fail.unlink_errno = nullptr;
             return run(joinview_main, bbs, o, view_args); // must not show it again
         },
         [](temp_bbs &bbs, const harness::run_result &again) {
             EXPECT_EQ(again.printed.find("ANN"), std::string::npos);
             EXPECT_FALSE(bbs.exists("JOIN/JOINED2.1"));
             // The refused file still exists, but under a private name that no plugin reads. The
             // sweep then takes it with its default age although it was set aside moments ago,
             // unlike a fresh .~join-new- file, which it leaves.
             EXPECT_EQ(private_files(bbs, "JOIN").size(), 1u);
             EXPECT_EQ(node::sweep_private_files(bbs.native("JOIN")), 1);
             EXPECT_TRUE(bbs.list("JOIN").empty());
         }},
        {"a write that falls short (file size limit) leaves no file",
         [](temp_bbs &, run_options &) {},
         [](temp_bbs &bbs, run_options &o) {
             struct rlimit saved {
             };
             ::getrlimit(RLIMIT_FSIZE, &saved);
             // Only the soft limit is lowered, so it can be raised again afterwards. Ten bytes are
             // fewer than the 36 of a join file, so each write stops partway.
             struct rlimit small = saved;
             small.rlim_cur = 10;
             // By default SIGXFSZ would kill the test process at the first write past the limit;
             // ignored, it lets the write fail with an error instead. It is ignored before the
             // limit drops and restored after the limit is lifted, since both apply to the whole
             // process.
             auto old = std::signal(SIGXFSZ, SIG_IGN);
             ::setrlimit(RLIMIT_FSIZE, &small);
             auto r = run(joinon_main, bbs, o, {"joinon", "C:\\JOIN"});
             ::setrlimit(RLIMIT_FSIZE, &saved);
             std::signal(SIGXFSZ, old);
             return r;
         },
         [](temp_bbs &bbs, const harness::run_result &r) {
             // All three creations are still attempted, so one failed write does not end the run,
             // and none of them leaves an empty or ten-byte file behind.
             EXPECT_EQ(r.calls("creat").size(), 3u);
             EXPECT_TRUE(bbs.list("JOIN").empty());
         }},
        {"a full disk leaves no file (tmpfs)",
         [](temp_bbs &bbs, run_options &) {
             // Leaving early means FULL/FILL is never written. The check takes its absence as the
             // sign that there was no small disk to test on.
             if (!mount_small_tmpfs(bbs.native("FULL")))
                 return;
             // 64 KiB into a 16 KiB filesystem must fall short. The results of fwrite and fclose
             // are ignored because failing with the disk full is the point.
             std::string fill(64 * 1024, 'x');
             std::FILE *f = std::fopen(bbs.native("FULL/FILL").c_str(), "wb");
             std::fwrite(fill.data(), 1, fill.size(), f);
             std::fclose(f);
         },
         [](temp_bbs &bbs, run_options &o) {
             auto r = run(joinon_main, bbs, o, {"joinon", "C:\\FULL"});
             return r;
         },
         [](temp_bbs &bbs, const harness::run_result &) {
             if (!bbs.exists("FULL/FILL")) {
                 std::printf("full disk row: no tmpfs can be mounted here; the file size "
                             "limit row stands for it\n");
                 return;
             }
             // Only the filler may be there: a name with an empty file would show that creating
             // worked and writing did not. The mount is detached before the row's BBS goes away.
             EXPECT_EQ(bbs.list("FULL"), std::vector<std::string>{"FILL"});
             ::umount2(bbs.native("FULL").c_str(), MNT_DETACH);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the options because the hooks in them hold a reference to it, so it must
        // outlive them.
        temp_bbs bbs;
        run_options o;
        o.input = "\r\r\r\r";
        c.setup(bbs, o);
        auto r = c.act(bbs, o);
        c.check(bbs, r);
    }
}

// bbshost run killed with SIGKILL at random moments, again and again: no
// join file or activity record is ever there empty or partial.
TEST(SharedFiles, KilledRunsLeaveNoPartialFile)
{
    temp_bbs bbs;
    bbs.write("PB/TEXT/MENU.ANS", "menu");
    // The fixed seed gives the same series of time limits in each run of the test; where in the
    // program a kill lands still depends on the machine.
    std::mt19937 random(7);
    long killed = 0;
    for (int i = 0; i < 120; ++i) {
        static const char *const plugins[3] = {"joinon", "joinoff", "joinview"};
        // Plugin and node both follow i % 3: node 1 runs joinon, node 2 joinoff and node 3
        // joinview. All rounds use one BBS, so each run meets what earlier, possibly killed, runs
        // left.
        const char *plugin = plugins[i % 3];
        process::invocation inv;
        inv.args = {"run",
                    "--drive",
                    "C=" + bbs.root(),
                    "--node",
                    std::to_string(1 + i % 3),
                    "--nodes",
                    "8",
                    "--user",
                    "KILLED RUN",
                    "--input",
                    "\r\r\r",
                    "--",
                    plugin,
                    "C:\\JOIN\\"};
        // Only joinview gets the two further arguments, the same ones as in view_args.
        if (i % 3 == 2)
            inv.args.insert(inv.args.end(), {"0", "MENU"});
        // From 1 to 12 ms, short enough to cut many runs off in the middle of their work.
        inv.timeout_ms = 1 + static_cast<int>(random() % 12);
        auto r = process::run(inv);
        killed += r.timed_out;
        for (const char *dir : {"JOIN", "PB"})
            for (auto &name : bbs.list(dir)) {
                // A killed run may leave an unfinished file, but only under a private name, so
                // those are skipped here and swept at the end. TEXT is a folder and has no file
                // size to check.
                if (node::is_private_name(name) || name == "TEXT")
                    continue;
                auto size = fs::file_size(bbs.native(std::string(dir) + "/" + name));
                // Whole files have fixed sizes: 21 bytes for an activity record, 36 for a join
                // file. A size of 0 or anything else means that a name became visible before its
                // content was complete.
                EXPECT_EQ(size, name.rfind("USERDOES", 0) == 0 ? 21u : 36u)
                    << name << " after run " << i;
            }
    }
    std::printf("%ld of 120 runs killed\n", killed);
    // If no run was cut off, the size checks above have proved nothing, so that counts as a
    // failure too.
    EXPECT_GT(killed, 0);
    // An age of zero lets the sweep take files left only moments ago. A private file still there
    // afterwards would be one that is_private_name knows but the sweep does not remove.
    node::sweep_private_files(bbs.native("JOIN"), std::chrono::seconds(0));
    node::sweep_private_files(bbs.native("PB"), std::chrono::seconds(0));
    EXPECT_TRUE(private_files(bbs, "JOIN").empty());
    EXPECT_TRUE(private_files(bbs, "PB").empty());
}

// Nodes sharing one trace: every line whole, none glued to another.
TEST(SharedFiles, SharedTraceKeepsEveryLineWhole)
{
    temp_bbs bbs;
    std::vector<std::thread> nodes;
    // Each thread starts a bbshost process of its own, so the twelve writers share only the trace
    // file, not a lock or a buffer in memory. With 150 nodes each trace is long enough for the
    // writers to overlap.
    for (int n = 1; n <= 12; ++n)
        nodes.emplace_back([&, n] {
            process::invocation inv;
            inv.args = {"run",    "--drive",         "C=" + bbs.root(),
                        "--node", std::to_string(n), "--nodes",
                        "150",    "--trace",         bbs.native("shared.trace"),
                        "--",     "joinon",          "C:\\JOIN"};
            process::run(inv);
        });
    for (auto &t : nodes)
        t.join();
    std::ifstream in(bbs.native("shared.trace"));
    std::string line;
    long lines = 0, torn = 0;
    while (std::getline(in, line)) {
        ++lines;
        // A whole line starts with a call or a comment and holds no other.
        static const char *const starts[] = {"# ",     "unlink(", "creat(",
                                             "write(", "close(",  "host_printf("};
        // A good line matches exactly one start at column 0 and has no other call further on;
        // searching from column 1 keeps a line's own start from counting. "write(" is exempt from
        // the second test, but a write glued to another line would still upset the line count or
        // leave an empty line, which has no start.
        int begins = 0, inside = 0;
        for (const char *start : starts) {
            begins += line.rfind(start, 0) == 0;
            inside += line.find(start, 1) != std::string::npos && std::string(start) != "write(";
        }
        torn += begins != 1 || inside != 0;
    }
    // Each run: its head, 450 removals, a clear screen, 149 creations, its end.
    EXPECT_EQ(lines, 12 * (1 + 450 + 1 + 149 * 3 + 1));
    EXPECT_EQ(torn, 0);
}

// Three files cover the cases: a private one still fresh, a private one gone stale, and an
// ordinary one. The fresh one must stay because another node may be writing it at this moment.
TEST(SharedFiles, SweepTakesOnlyOldPrivateFiles)
{
    temp_bbs bbs;
    bbs.write("JOIN/.~join-new-1-2-3", "being written");
    bbs.write("JOIN/.~join-new-4-5-6", "left by a killed run");
    bbs.write("JOIN/JOINED2.1", "x");
    // Two hours is past the sweep's default age, while the file written just now is not.
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    fs::last_write_time(bbs.native("JOIN/.~join-new-4-5-6"), old);
    EXPECT_EQ(node::sweep_private_files(bbs.native("JOIN")), 1);
    EXPECT_EQ(bbs.list("JOIN"), (std::vector<std::string>{".~join-new-1-2-3", "JOINED2.1"}));
    // If one of these names counted as private, a sweep could delete live data. Both cases are
    // tried because a share may give names back in either.
    for (const char *name : {"JOINED1.2", "joined1.2", "IN_MSG1.2", "LOGOFF12.3", "USERDOES.1",
                             "ONLINE.PRO", "online.pro"})
        EXPECT_FALSE(node::is_private_name(name)) << name;
}

TEST(SharedFiles, WholeFileReplacesOrLeavesNothing)
{
    temp_bbs bbs;
    bbs.write("JOIN/JOINED2.1", "old");
    // Opened before the replacement, to show later that the commit puts a new file under the name
    // and does not rewrite the one a reader holds.
    int reader = ::open(bbs.native("JOIN/JOINED2.1").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    {
        // The inner scope matters: both objects are destroyed at its end, and the one without a
        // commit must then remove what it wrote.
        node::whole_file file;
        ASSERT_TRUE(file.create(bbs.native("JOIN/JOINED2.1")));
        ASSERT_EQ(::write(file.fd(), "new", 3), 3);
        EXPECT_EQ(bbs.read("JOIN/JOINED2.1"), "old"); // not before the commit
        EXPECT_TRUE(file.commit());
        node::whole_file never_committed;
        ASSERT_TRUE(never_committed.create(bbs.native("JOIN/JOINED3.1")));
        ASSERT_EQ(::write(never_committed.fd(), "half", 4), 4);
    }
    EXPECT_EQ(bbs.read("JOIN/JOINED2.1"), "new");
    char seen[8] = {};
    // The buffer is zeroed and longer than the content, so the three bytes read are already a
    // terminated string for the comparison.
    EXPECT_EQ(::read(reader, seen, sizeof seen), 3);
    EXPECT_STREQ(seen, "old"); // a reader keeps the file it opened
    ::close(reader);
    // Neither JOINED3.1 nor a temporary file of either object may remain.
    EXPECT_EQ(bbs.list("JOIN"), std::vector<std::string>{"JOINED2.1"});
}

// What a symlink points to: a file the host must neither show nor write;
// as long as an ONLINE.PRO of four records, so that joinsend would list it.
std::string secret()
{
    std::string bytes = "SECRET-VICTIM-CONTENT-0123456789-ABCDEFGHIJ";
    // Four records of 64 bytes. The readable text at the front is what the rows look for in the
    // caller's output.
    bytes.resize(256, '\0');
    return bytes;
}

// Runs body in a child process: a row that blocks is killed and fails.
// Gives what failed, or "".
std::string in_child(const std::function<std::string()> &body)
{
    // The pipe carries the child's verdict, because a gtest failure recorded in the child would
    // never reach the parent's results.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return "no pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::alarm(10);
        // The alarm set just before kills the child after ten seconds if body hangs. The child
        // leaves through _exit, so it does not run the exit handlers or flush the stdio buffers it
        // inherited from the test program.
        std::string failed = body();
        [[maybe_unused]] ssize_t n = ::write(pipe_fds[1], failed.data(), failed.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string failed;
    char buffer[512];
    ssize_t n;
    // The read ends only when no write end is open, which is why the parent closed its copy first.
    // Reading comes before waitpid, so a long message cannot leave the child stuck on a full pipe.
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        failed.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal outranks whatever came through the pipe: an empty string from a killed
    // child would otherwise look like success.
    if (WIFSIGNALED(status))
        return "blocked or crashed (signal " + std::to_string(WTERMSIG(status)) + ")";
    return failed;
}

// Each kind is tried with a symlink and with a FIFO under the name. The symlink shows whether the
// host follows it to read or write; the FIFO shows whether the host waits for a peer that never
// comes.
TEST(SharedFiles, HostileFilesRefused)
{
    struct Kind {
        const char *what;
        const char *name; // relative to the BBS
        // Does what the host does with that file; gives what the caller saw.
        std::function<std::string(const temp_bbs &)> act;
    } kinds[] = {
        {"join file read", "JOIN/JOINED2.1",
         [](const temp_bbs &bbs) { return run(joinview_main, bbs, {}, view_args).printed; }},
        {"join file written", "JOIN/JOINED1.2",
         [](const temp_bbs &bbs) {
             return run(joinon_main, bbs, {}, {"joinon", "C:\\JOIN"}).printed;
         }},
        {"USERDOES written by joinview", "PB/USERDOES.1",
         [](const temp_bbs &bbs) {
             // Gives joinview a caller to announce. It is written inside act, after the hostile
             // file is in place.
             bbs.write("JOIN/JOINED2.1", harness::name_field("ANN"));
             return run(joinview_main, bbs, {}, view_args).printed;
         }},
        {"USERDOES written by the session", "PB/USERDOES.1",
         [](const temp_bbs &bbs) {
             // No caller sees anything here, so the empty result leaves the victim's content and
             // the child's time limit to decide the row.
             node::write_activity(bbs.native("PB/USERDOES.1"), "At the menu");
             return std::string();
         }},
        {"ONLINE.PRO read by joinsend", "PB/ONLINE.PRO",
         [](const temp_bbs &bbs) {
             run_options o;
             o.input = "N";
             return run(joinsend_main, bbs, o, {"joinsend", "C:\\JOIN"}).printed;
         }},
        {"ONLINE.PRO written by the session", "PB/ONLINE.PRO",
         [](const temp_bbs &bbs) {
             node::write_online_record(bbs.native("PB/ONLINE.PRO"), 1, 4, "ANN", "Oslo");
             return std::string();
         }},
        {"screen file", "PB/TEXT/MENU.ANS",
         [](const temp_bbs &bbs) { return run(joinview_main, bbs, {}, view_args).printed; }},
        {"trace", "trace.log",
         [](const temp_bbs &bbs) {
             run_options o;
             o.trace_path = bbs.native("trace.log");
             return run(joinview_main, bbs, o, view_args).printed;
         }},
        {"caller log", "caller.log",
         [](const temp_bbs &bbs) {
             run_options o;
             o.caller_log_path = bbs.native("caller.log");
             return run(joinview_main, bbs, o, view_args).printed;
         }},
        {"local screen file", "screen.bin",
         [](const temp_bbs &bbs) {
             run_options o;
             o.local_screen_path = bbs.native("screen.bin");
             bbs.write("JOIN/JOINED2.1", harness::name_field("ANN"));
             return run(joinview_main, bbs, o, view_args).printed;
         }},
        {"local screen file's temporary", "screen.bin.tmp",
         [](const temp_bbs &bbs) {
             run_options o;
             // The same path as in the row above, but here the planted name is the .tmp one beside
             // it, which the host uses on the way to the final file.
             o.local_screen_path = bbs.native("screen.bin");
             bbs.write("JOIN/JOINED2.1", harness::name_field("ANN"));
             return run(joinview_main, bbs, o, view_args).printed;
         }},
    };
    for (auto &k : kinds)
        for (bool fifo : {false, true}) {
            std::string row = std::string(k.what) + (fifo ? ", a FIFO" : ", a symlink");
            // Everything, the BBS included, is built inside the child, so a row that hangs or
            // crashes cannot disturb the next one.
            std::string failed = in_child([&]() -> std::string {
                temp_bbs bbs;
                bbs.write("victim", secret());
                std::string planted = bbs.native(k.name);
                if (fifo ? ::mkfifo(planted.c_str(), 0666) != 0
                         : ::symlink(bbs.native("victim").c_str(), planted.c_str()) != 0)
                    return "cannot plant it";
                std::string seen = k.act(bbs);
                if (seen.find("SECRET") != std::string::npos)
                    return "the caller saw the file it points to";
                // Catches writing, truncating and appending through the link alike, since the
                // whole content is compared.
                if (bbs.read("victim") != secret())
                    return "wrote through the symlink";
                return "";
            });
            EXPECT_EQ(failed, "") << row;
        }
}

TEST(SharedFiles, PermissionsFollowTheUmaskButLogsArePrivate)
{
    temp_bbs bbs;
    // The umask belongs to the process, so it is set to a known value and put back before the
    // checks. A file made with 0666 under 0002 becomes 0664, which a default umask of 0022 would
    // not show.
    mode_t old = ::umask(0002);
    node::write_online_record(bbs.native("PB/ONLINE.PRO"), 1, 4, "ANN", "Oslo");
    run_options o;
    o.trace_path = bbs.native("trace.log");
    o.caller_log_path = bbs.native("caller.log");
    run(joinon_main, bbs, o, {"joinon", "C:\\JOIN"});
    ::umask(old);
    auto mode = [&](const char *name) {
        // Keeps only the nine read, write and execute bits, leaving out the set-id and sticky
        // bits.
        return fs::status(bbs.native(name)).permissions() & fs::perms::all;
    };
    auto group_rw = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                    fs::perms::group_write | fs::perms::others_read;
    EXPECT_EQ(mode("PB/ONLINE.PRO"), group_rw);
    EXPECT_EQ(mode("JOIN/JOINED1.2"), group_rw);
    // The logs stay at 0600 even under this generous umask, because they hold what callers did.
    EXPECT_EQ(mode("trace.log"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode("caller.log"), fs::perms::owner_read | fs::perms::owner_write);
}

} // namespace

// A run whose node was taken by another caller (the holder was cut off past
// its lease) opens, makes and removes nothing of the node's: the new
// caller's message stays unread, and the run ends at the first try.
TEST(SharedFiles, ARunWhoseNodeLostItsPlace_TouchesNoFile)
{
    struct Case {
        const char *what;
        host::plugin_main main_routine;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"joinview", joinview_main, view_args},
        {"joinon", joinon_main, {"joinon", "C:\\JOIN\\"}},
        {"joinoff", joinoff_main, {"joinoff", "C:\\JOIN\\"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        temp_bbs bbs;
        run_options o;
        // Both files below belong to node 1: a message addressed to it and a join file it left for
        // node 3. They stand for the new caller's state, which the run of the old one must not
        // touch.
        o.node = 1;
        bbs.write("JOIN/IN_MSG2.1", message("ANN", "for the new caller only"));
        bbs.write("JOIN/JOINED1.3", harness::name_field("NEW CALLER"));
        // Says that the place is lost whenever it is asked. It must stay in scope during the run,
        // which is handed no reference to it.
        node::file_fence lost([] { return false; });
        auto r = run(c.main_routine, bbs, o, c.args);
        EXPECT_TRUE(r.outcome.interrupted);
        EXPECT_EQ(r.printed.find("for the new caller only"), std::string::npos);
        EXPECT_EQ(bbs.read("JOIN/IN_MSG2.1"), message("ANN", "for the new caller only"));
        EXPECT_EQ(bbs.read("JOIN/JOINED1.3"), harness::name_field("NEW CALLER"));
        // Counts private names too, so a temporary file begun and abandoned would also fail the
        // test.
        EXPECT_EQ(bbs.list("JOIN").size(), 2u);
        // Not even a refused attempt may be in the trace: the run has to stop before its first
        // delete or creation, not go on collecting errors.
        EXPECT_TRUE(r.calls("unlink").empty());
        EXPECT_TRUE(r.calls("creat").empty());
    }
}
