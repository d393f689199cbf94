// The concurrency soak (see soak.h).
#include "testkit/soak.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "node/shared_file.h"

// POSIX leaves it to the program to declare this; posix_spawn below passes it on so that bbshost
// inherits the environment.
extern char **environ;

namespace soak
{

namespace
{

// The index is the plug-in's number everywhere below: in the weights and the switch of node_loop,
// in runs_of and in the order print() uses. A change of order must be made in all of them.
const char *const plugin_names[4] = {"joinon", "joinoff", "joinview", "joinsend"};

using steady = std::chrono::steady_clock;

// Ten characters while node < 1000 and run < 100000 (go() holds the soak to
// that); room for any int all the same.
std::string writer_name(char prefix, int node, int run)
{
    // Node 3, run 7 with prefix 'N' gives "N003R00007". The widths are minimums, so a larger
    // number would lengthen the name and parse_writer_name would then refuse it.
    char text[32];
    std::snprintf(text, sizeof text, "%c%03dR%05d", prefix, node, run);
    return text;
}

// Node and run of a name written by writer_name; false for anything else.
bool parse_writer_name(const std::string &name, int &node, int &run)
{
    // The size test comes first, so the fixed positions below exist: the prefix at 0, the node at
    // 1 to 3, 'R' at 4, the run at 5 to 9.
    if (name.size() != 10 || (name[0] != 'N' && name[0] != 'A') || name[4] != 'R')
        return false;
    for (size_t i : {1, 2, 3, 5, 6, 7, 8, 9})
        if (name[i] < '0' || name[i] > '9')
            return false;
    node = std::atoi(name.substr(1, 3).c_str());
    run = std::atoi(name.substr(5).c_str());
    return true;
}

// What the trace's C escapes stand for.
std::string unquote(const std::string &quoted)
{
    std::string out;
    for (size_t i = 0; i < quoted.size(); ++i) {
        char c = quoted[i];
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (c != '\\' || i + 1 >= quoted.size()) {
            out += c;
            continue;
        }
        char e = quoted[++i];
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'x':
            // Takes exactly two hex digits, so "\x02" gives the byte 2. The index then stands on
            // the second digit and the loop's own step moves past it.
            out += static_cast<char>(std::strtol(quoted.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
            break;
        default:
            out += e;
        }
    }
    return out;
}

// The text of the first quoted argument of a trace line.
std::string first_string(const std::string &line)
{
    size_t open = line.find('"');
    if (open == std::string::npos)
        return {};
    size_t i = open + 1;
    // An escape is stepped over as a pair, so an escaped quote does not end the argument, nor does
    // an escaped backslash hide the closing quote.
    while (i < line.size() && line[i] != '"')
        i += line[i] == '\\' ? 2 : 1;
    return unquote(line.substr(open + 1, i - open - 1));
}

// Strips spaces only; NULs and line ends stay, so padding of another kind still shows up as a
// difference.
std::string rtrim(std::string text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

struct join_name {
    int kind = -1; // 0 JOINED, 1 IN_MSG, 2 LOGOFF
    int sender = 0, recipient = 0;
};

// Splits a name such as "IN_MSG12.3" into kind 1, sender 12 and recipient 3. Whether those nodes
// exist is for the caller to check; out is written only on success.
bool parse_join_name(const std::string &name, join_name &out)
{
    static const char *const stems[3] = {"JOINED", "IN_MSG", "LOGOFF"};
    for (int k = 0; k < 3; ++k) {
        if (name.compare(0, 6, stems[k]) != 0)
            continue;
        int sender = 0, recipient = 0, used = 0;
        // %n gives the number of characters read, here 4 for "12.3". It must cover all that
        // follows the six-letter stem, so "JOINED3.5X" is refused.
        if (std::sscanf(name.c_str() + 6, "%d.%d%n", &sender, &recipient, &used) != 2 ||
            static_cast<size_t>(used) != name.size() - 6)
            return false;
        out = {k, sender, recipient};
        return true;
    }
    return false;
}

// Derives the text from the writer's name and the target alone, so that check_record can rebuild
// it from the file. Dropping the first letter makes it the same for user and alias: "N003R00007"
// and "A003R00007" to node 5 both give "MSG 003R00007 TO 5".
std::string message_for(const std::string &writer, int target)
{
    return "MSG " + writer.substr(1) + " TO " + std::to_string(target);
}

// Drives real bbshost processes, one thread per node, against a shared folder while a further
// thread keeps reading the join files. Every name and message encodes its node and run, so a
// record can be judged from its own bytes, without a log of what was written. go() is the one
// entry: it prepares the folder, runs the threads, joins them and then drains what is left. The
// threads share the report and the set of shown notices under lock_, and issued_ and stop_checker_
// as atomics.
class soak_run
{
  public:
    // One slot more than there are nodes, so a node number from 1 up is the index itself and slot
    // 0 stays unused.
    soak_run(const settings &s, report &r) : s_(s), r_(r), issued_(s.nodes + 1)
    {
        // Set by hand because before C++20 a default-constructed atomic has no defined value. It
        // happens before a thread exists that could read one.
        for (auto &i : issued_)
            i = 0;
    }

    void go()
    {
        namespace fs = std::filesystem;
        // Runs count from 0, so 99999 of them end at 99998 and the number keeps its five digits;
        // node 999 is likewise the last with three.
        if (s_.nodes < 1 || s_.nodes > 999 || s_.runs_per_node > 99999) {
            fault("a soak is 1 to 999 nodes of at most 99999 runs each (the writer names)");
            return;
        }
        char pattern[] = "/tmp/join-soak-XXXXXX";
        // mkdtemp runs only when no folder was given, and it fills in pattern, which the next step
        // then uses as the root.
        if (s_.folder.empty() && !::mkdtemp(pattern)) {
            fault("cannot make a temporary folder");
            return;
        }
        root_ = s_.folder.empty() ? pattern : s_.folder;
        r_.folder = root_;
        fs::create_directories(root_ + "/PB/TEXT");
        fs::create_directories(root_ + "/JOIN");
        fs::create_directories(root_ + "/trace");
        // Must be in place before the first node starts, since joinsend runs may be among the
        // first.
        write_online_pro();
        std::ofstream(root_ + "/PB/TEXT/MENU.ANS") << "menu\n";

        auto start = steady::now();
        deadline_ =
            start + std::chrono::milliseconds(static_cast<long long>(s_.max_seconds * 1000));
        // Started before the nodes, so that it is already reading when the first join files
        // appear.
        std::thread checker([this] { check_folder(); });
        std::vector<std::thread> nodes;
        for (int n = 1; n <= s_.nodes; ++n)
            nodes.emplace_back([this, n] { node_loop(n); });
        // The order matters: the checker watches until the last node has stopped, then finishes
        // its pass and is joined. Only then may drain() run, as it changes the report in places
        // without the lock.
        for (auto &t : nodes)
            t.join();
        // Taken before the drain, so the run rate covers the concurrent part only.
        r_.seconds = std::chrono::duration<double>(steady::now() - start).count();
        stop_checker_ = true;
        checker.join();

        drain();
        // Only a folder made here is ever removed, and only after a soak without faults. One given
        // in the settings stays in any case.
        if (!s_.keep_folder && r_.ok() && s_.folder.empty())
            fs::remove_all(root_);
    }

  private:
    void fault(const std::string &what)
    {
        // Takes lock_ itself, and std::mutex is not recursive: a caller that already holds it
        // would deadlock. The limit of 200 keeps one repeated fault from filling memory.
        std::lock_guard<std::mutex> hold(lock_);
        if (r_.faults.size() < 200)
            r_.faults.push_back(what);
    }

    // Every node has a caller, so joinsend takes any target.
    void write_online_pro()
    {
        std::string file;
        for (int n = 1; n <= s_.nodes; ++n) {
            // Each record is 64 bytes: a name field of 36 padded with NULs, then the text padded
            // to the end. Node n's record thus starts at (n - 1) * 64, so node 3's is at 128.
            std::string record = "CALLER " + std::to_string(n);
            record.resize(36, '\0');
            record += "Soaking";
            record.resize(64, '\0');
            file += record;
        }
        std::ofstream(root_ + "/PB/ONLINE.PRO", std::ios::binary) << file;
    }

    // Runs bbshost once; false (with a fault) when it did not end well.
    // kill_after_ms >= 0 kills the run that long after its start; its end
    // is then no fault, and false says it was killed.
    bool run_bbshost(int node, const std::vector<std::string> &options,
                     const std::vector<std::string> &plugin, const std::string &what,
                     int kill_after_ms = -1)
    {
        // drive_of, when set, may give each node its own path to drive C:; otherwise all nodes use
        // the root.
        std::vector<std::string> args = {s_.bin_dir + "/bbshost",
                                         "run",
                                         "--drive",
                                         "C=" + (s_.drive_of ? s_.drive_of(node) : root_),
                                         "--node",
                                         std::to_string(node),
                                         "--nodes",
                                         std::to_string(s_.nodes)};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("--");
        args.insert(args.end(), plugin.begin(), plugin.end());
        // These pointers lead into the strings of args, so args must not change from here until
        // the spawn.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        // One file per node is enough, because a node's runs follow one another; each run
        // truncates it.
        std::string err_path = root_ + "/trace/stderr." + std::to_string(node);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // With group 0 the child leads a process group of its own, numbered like its pid. The kill
        // with a negative pid below then reaches whatever it started too, and never the test
        // itself.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = 0;
        int err = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (err != 0) {
            fault(what + ": cannot start " + args[0] + ": " + std::strerror(err));
            return false;
        }

        // Wait with a timeout; a process that overruns it is a hang.
        int status = 0;
        // A pidfd becomes readable when the process ends, which lets poll wait with a timeout. It
        // does not reap the process, so waitpid is still needed afterwards.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        bool hung = false;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            int ready;
            if (kill_after_ms >= 0) {
                // A run that ends before its time is up makes poll return 1. It then falls through
                // to the ordinary wait, which returns at once, and is judged like any other run.
                while ((ready = ::poll(&p, 1, kill_after_ms)) < 0 && errno == EINTR) {
                }
                if (ready == 0) {
                    ::kill(-pid, SIGKILL);
                    // Reaps the killed process, so that no zombie stays behind and the node's next
                    // run starts only when this one is really gone.
                    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                    }
                    ::close(pidfd);
                    std::lock_guard<std::mutex> hold(lock_);
                    // Counts only runs that were really killed, not those that were chosen for it
                    // but finished first.
                    r_.killed++;
                    return false;
                }
            }
            while ((ready = ::poll(&p, 1, s_.run_timeout_ms)) < 0 && errno == EINTR) {
            }
            hung = ready == 0;
            ::close(pidfd);
        } else {
            // Without a pidfd, for example on a kernel that lacks the call, this asks every
            // millisecond. waitpid gives 0 as long as the process runs and reaps it once it has
            // ended.
            auto until = steady::now() + std::chrono::milliseconds(s_.run_timeout_ms);
            while (::waitpid(pid, &status, WNOHANG) == 0) {
                if (steady::now() > until) {
                    hung = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!hung) {
                pid = -1; // already reaped
            }
        }
        if (hung) {
            ::kill(-pid, SIGKILL);
            fault(what + ": still running after " + std::to_string(s_.run_timeout_ms) +
                  " ms (killed)");
        }
        // Collects the exit status in the pidfd case and, after a hang, the killed process. It is
        // skipped when the loop above has already reaped it, since pid is then -1.
        if (pid > 0)
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        if (hung)
            return false;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::ifstream in(err_path);
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            // The start of what the process wrote to stderr goes into the fault, at most 300 bytes
            // of it.
            fault(what + ": " +
                  (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                       : "exit " + std::to_string(WEXITSTATUS(status))) +
                  (text.empty() ? "" : ": " + rtrim(text.substr(0, 300))));
            return false;
        }
        return true;
    }

    // One node's life: one run after another, never two at once, each with a plug-in, name and
    // keys drawn at random.
    void node_loop(int node)
    {
        // Each node has a generator of its own, so its draws do not depend on how the threads
        // interleave. With seed 1, node 3 starts from 7922.
        std::mt19937 random(s_.seed * 7919u + static_cast<unsigned>(node));
        // The deadline is looked at only between runs; one already started is left to finish or to
        // hit its own timeout.
        for (int run = 0; run < s_.runs_per_node && steady::now() < deadline_; ++run) {
            // joinview most often, as a caller meets menus more than anything.
            static const int weights[4] = {2, 2, 4, 2};
            // The weights add up to 10, so joinview comes in about four runs of ten and each of
            // the others in two.
            int plugin = std::discrete_distribution<int>(weights, weights + 4)(random);
            std::string user = writer_name('N', node, run);
            std::string alias = writer_name('A', node, run);
            // Must come before the process starts. The checker may read this run's file at any
            // moment after that and would otherwise report a run not yet started.
            issued_[node] = run + 1; // names of this run may now be in files
            std::string trace = root_ + "/trace/" + user;
            std::vector<std::string> options = {"--user", user, "--alias", alias, "--trace", trace};
            std::vector<std::string> args = {plugin_names[plugin], "C:\\JOIN\\"};
            bool alt = random() % 2 == 0;

            switch (plugin) {
            case 0:
            case 1:
                if (alt)
                    args.push_back("ALT");
                break;
            case 2:
                // Enter for every message notice, then the key that ends the wait.
                args.insert(args.end(), {"0", "MENU"});
                // With 8 nodes this is 18 returns.
                options.insert(options.end(), {"--input", std::string(2 * s_.nodes + 2, '\r')});
                break;
            case 3: {
                int target;
                // Draws a target from 1 to 9 until it is another node, because a join file from a
                // node to itself counts as a fault in check_folder.
                do
                    target = 1 + static_cast<int>(random() % 9);
                while (target == node);
                if (alt)
                    args.push_back("ALT");
                // One run in ten sends only "N". Otherwise node 3, run 7 to node 5 types "YMSG
                // 003R00007 TO 5", Return, "5", Return. The name passed to message_for makes no
                // difference to the text, as its prefix is dropped.
                std::string keys = random() % 10 == 0
                                       ? "N"
                                       : "Y" + message_for(alt ? alias : user, target) + "\r" +
                                             std::to_string(target) + "\r";
                options.insert(options.end(), {"--input", keys});
                break;
            }
            }
            std::string what = std::string(plugin_names[plugin]) + " at node " +
                               std::to_string(node) + " (" + user + ")";
            int kill_after = -1;
            // With kill_percent at 0 the second half is not evaluated and draws nothing, so the
            // same seed gives other choices once killing is switched on. The delay is 0 to 24 ms.
            if (s_.kill_percent > 0 && static_cast<int>(random() % 100) < s_.kill_percent)
                kill_after = static_cast<int>(random() % 25);
            bool ok = run_bbshost(node, options, args, what, kill_after);
            {
                std::lock_guard<std::mutex> hold(lock_);
                // Counts every attempt, including those that failed or were killed.
                r_.runs++;
                r_.runs_of[plugin]++;
            }
            // Only a run that ended well has a complete trace; a killed one may stop between a
            // notice and its removal, which would look like a fault.
            if (plugin == 2 && ok)
                check_joinview_trace(node, trace, what, false);
            // The trace of a run that failed by itself stays for inspection. A killed run may not
            // have made one yet, and removing a missing file is no error.
            if (ok || kill_after >= 0)
                std::filesystem::remove(trace);
        }
    }

    // Whether the bytes of a join file are what some writer run wrote.
    std::string check_record(const join_name &j, const std::string &bytes)
    {
        // Gives an empty string for a sound record and otherwise what is wrong with it. The
        // checker passes bytes read from disk, check_joinview_trace a record rebuilt from the
        // screen text.
        if (bytes.empty())
            return "empty";
        // A message is 36 bytes of name, 3 spaces, 60 of text and 3 NULs, 102 in all. The other
        // two kinds are the name field alone.
        if (bytes.size() != (j.kind == 1 ? 102u : 36u))
            return "size " + std::to_string(bytes.size());
        // A message pads its name with spaces, the other kinds with NULs, so the end of the name
        // is found differently. strnlen keeps within the field when no NUL is there.
        std::string name = j.kind == 1 ? rtrim(bytes.substr(0, 36))
                                       : std::string(bytes.c_str(), strnlen(bytes.data(), 36));
        int node = 0, run = 0;
        if (!parse_writer_name(name, node, run))
            return "a name no writer used";
        if (node != j.sender)
            return "the name of node " + std::to_string(node);
        // issued_ is a count: at 3, runs 0, 1 and 2 have started and run 3 has not.
        if (run >= issued_[node])
            return "a run not yet started";
        if (j.kind != 1) {
            // Everything after the name must be NUL; remains of a longer, older record would show
            // here.
            if (bytes.find_first_not_of('\0', name.size()) != std::string::npos)
                return "bytes after the name";
            return {};
        }
        std::string expect = name;
        // Rebuilds the whole record from the name and the recipient and compares every byte, so a
        // mix of two writers' records cannot pass.
        expect.resize(36, ' ');
        expect += "   ";
        std::string message = message_for(name, j.recipient);
        message.resize(60, ' ');
        expect += message;
        expect.append(3, '\0');
        return bytes == expect ? std::string() : "a message record that does not add up";
    }

    void check_folder()
    {
        std::string dir = root_ + "/JOIN";
        // The flag is tested between passes, so a pass once begun goes through the whole folder.
        while (!stop_checker_) {
            DIR *d = ::opendir(dir.c_str());
            if (!d) {
                fault("the join folder is gone");
                return;
            }
            // Counted locally and added under the lock after the pass. Holding lock_ during the
            // scan would block the nodes and deadlock in fault().
            long observed = 0, empty = 0, w36 = 0, w102 = 0, vanished = 0;
            while (dirent *e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name == "." || name == ".." || node::is_private_name(name))
                    continue; // a file being written, or one on its way out
                if (name.rfind(".nfs", 0) == 0)
                    continue; // an NFS client's name for a file removed while open there
                join_name j;
                if (!parse_join_name(name, j) || j.sender < 1 || j.sender > s_.nodes ||
                    j.recipient < 1 || j.recipient > s_.nodes || j.sender == j.recipient) {
                    fault("a file in the join folder no plug-in should write: " + name);
                    continue;
                }
                int fd = ::open((dir + "/" + name).c_str(), O_RDONLY);
                if (fd < 0) {
                    // The file was listed but could not be opened, as happens when its recipient
                    // removes it in between. That is ordinary here and no fault.
                    vanished++;
                    continue;
                }
                char buffer[512];
                std::string bytes;
                ssize_t n;
                while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
                    bytes.append(buffer, static_cast<size_t>(n));
                ::close(fd);
                // The three size counters split this number; w102 takes any size other than 0 and
                // 36, and check_record reports those that are not valid.
                observed++;
                (bytes.empty() ? empty : bytes.size() == 36 ? w36 : w102)++;
                std::string wrong = check_record(j, bytes);
                if (!wrong.empty())
                    fault("checker read " + name + ": " + wrong);
            }
            ::closedir(d);
            std::lock_guard<std::mutex> hold(lock_);
            r_.passes++;
            r_.observed += observed;
            r_.observed_empty += empty;
            r_.observed_36 += w36;
            r_.observed_102 += w102;
            r_.vanished += vanished;
        }
    }

    // What joinview showed, from its trace: each notice must be a record some
    // writer wrote, its file must be removed right after, and no notice may
    // come twice. Gives the number of notices shown.
    long check_joinview_trace(int node, const std::string &trace, const std::string &what,
                              bool draining)
    {
        // Follows the trace as a small state machine: a successful open names the file, a notice
        // printed next is tied to that file, and the unlink after it settles the notice.
        std::ifstream in(trace);
        std::string line, opened, shown_path;
        long shown = 0;
        int kind = -1;
        std::string shown_key;
        auto pending = [&] { return !shown_path.empty(); };
        while (std::getline(in, line)) {
            if (line.rfind("open(", 0) == 0) {
                // A failed open clears the name, so a notice printed after it is not credited to
                // the file opened before.
                opened = line.find(") = -1") == std::string::npos ? first_string(line) : "";
            } else if (line.rfind("host_printf(", 0) == 0) {
                std::string text = first_string(line);
                // In the order of the kinds in join_name, so the index found here can be compared
                // with the kind in the file's name.
                static const char *const marks[3] = {"Joined You On This Bbs On Node",
                                                     "Left a message To You On Node",
                                                     "Was The Last One To Leave From"};
                int k = -1;
                for (int i = 0; i < 3; ++i)
                    if (text.find(marks[i]) != std::string::npos)
                        k = i;
                if (k < 0)
                    continue;
                // A new notice while the last one still waits for its unlink means that the
                // earlier file was passed over.
                if (pending())
                    fault(what + ": notice of " + shown_path + " shown but not removed");
                // The host path uses backslashes. Without one, find_last_of gives npos, and npos +
                // 1 is 0, so the whole string is taken.
                std::string base = opened.substr(opened.find_last_of('\\') + 1);
                join_name j;
                if (!parse_join_name(base, j) || j.kind != k || j.recipient != node) {
                    fault(what + ": a notice of kind " + std::to_string(k) + " after opening '" +
                          opened + "'");
                    continue;
                }
                // "    \x02NAME...\x03 :" and, for a message, "MSG:\x03 TEXT\n\n".
                size_t a = text.find('\x02'), b = text.find('\x03');
                std::string name = a != std::string::npos && b != std::string::npos
                                       ? rtrim(text.substr(a + 1, b - a - 1))
                                       : "";
                // Puts the shown text back into the layout it has on disk, so that check_record
                // can judge both.
                std::string record = name;
                if (k == 1) {
                    size_t m = text.find("MSG:\x03 ");
                    // The mark is 6 characters and the two line ends at the close make 8 to leave
                    // out. For "HELLO" directly after a mark at 0 the size is 13, and 13 - 8 gives
                    // its 5 characters.
                    std::string body = m == std::string::npos
                                           ? ""
                                           : rtrim(text.substr(m + 6, text.size() - m - 8));
                    record.resize(36, ' ');
                    record += "   ";
                    body.resize(60, ' ');
                    record += body;
                    record.append(3, '\0');
                } else {
                    record.resize(36, '\0');
                }
                std::string wrong = check_record(j, record);
                char number[8];
                // Sender 3 is looked for as "03 " right after the byte 1; the space keeps "12 "
                // from matching within "123 ".
                std::snprintf(number, sizeof number, "%02d ", j.sender);
                if (wrong.empty() && text.find(std::string("\x01") + number) == std::string::npos)
                    wrong = "the wrong node number";
                if (!wrong.empty())
                    fault(what + ": showed " + base + " with " + wrong + ": '" + name + "'");
                shown_path = opened;
                kind = k;
                // The record holds the writer's run, so a newer announcement under the same file
                // name gives a new key, while the same one shown again does not.
                shown_key = base + " " + record;
                shown++;
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    r_.shown[k]++;
                    // The set spans all nodes and the drain as well. The fault is added directly
                    // because fault() would take lock_ a second time.
                    if (!shown_keys_.insert(shown_key).second)
                        r_.faults.push_back(what + ": showed " + base + " from " + name +
                                            " a second time");
                }
            } else if (line.rfind("unlink(", 0) == 0 && pending()) {
                if (first_string(line) != shown_path) {
                    fault(what + ": removed " + first_string(line) + " instead of " + shown_path);
                } else if (line.find(") = 0") == std::string::npos) {
                    // A log-on announcement may go before its recipient
                    // removes it (its sender withdraws it at log-off), and
                    // any notice may have been written anew by its sender
                    // meanwhile, which the host then leaves for the next
                    // run. A notice not removed for any other reason shows
                    // a second time, which is a fault of its own.
                    std::lock_guard<std::mutex> hold(lock_);
                    (kind == 0 ? r_.withdrawn : r_.replaced)++;
                }
                // Cleared whether the removal went well or not, so one notice is settled or
                // reported once only.
                shown_path.clear();
            }
        }
        if (pending())
            fault(what + ": notice of " + shown_path + " shown but not removed");
        (void)draining;
        return shown;
    }

    // All nodes have stopped: joinview on every node until no node shows
    // anything, then no join file may be left for any node.
    void drain()
    {
        // As the next node start does: what killed runs left is swept.
        r_.swept = node::sweep_private_files(root_ + "/JOIN", std::chrono::seconds(0)) +
                   node::sweep_private_files(root_ + "/PB", std::chrono::seconds(0));
        // Stops after the first round that shows nothing, so a folder that is already empty takes
        // one round. The limit of 10 ends the drain even if notices keep coming back.
        for (int round = 1; round <= 10; ++round) {
            r_.drain_rounds = round;
            std::atomic<long> shown{0};
            std::vector<std::thread> nodes;
            for (int n = 1; n <= s_.nodes; ++n)
                nodes.emplace_back([&, n] {
                    std::string trace =
                        root_ + "/trace/drain" + std::to_string(round) + "." + std::to_string(n);
                    std::string what = "draining joinview at node " + std::to_string(n);
                    // No kill time is passed, so every run here must end by itself. One that fails
                    // adds no notices but has already left a fault.
                    if (run_bbshost(n,
                                    {"--user", "DRAIN", "--trace", trace, "--input",
                                     std::string(2 * s_.nodes + 2, '\r')},
                                    {"joinview", "C:\\JOIN\\", "0", "MENU"}, what))
                        shown += check_joinview_trace(n, trace, what, true);
                    std::filesystem::remove(trace);
                });
            for (auto &t : nodes)
                t.join();
            r_.drain_shown += shown;
            if (shown == 0)
                break;
        }
        // Looks at the folder itself, independently of what the traces said: a private file after
        // the sweep, or a notice for an existing node that no joinview took, is a fault.
        for (auto &e : std::filesystem::directory_iterator(root_ + "/JOIN")) {
            join_name j;
            std::string name = e.path().filename().string();
            if (node::is_private_name(name)) {
                r_.left_over++;
                fault("left after the drain and the sweep: " + name);
            } else if (parse_join_name(name, j) && j.recipient >= 1 && j.recipient <= s_.nodes) {
                r_.left_over++;
                fault("left after the drain: " + name + " (" +
                      std::to_string(std::filesystem::file_size(e.path())) + " bytes)");
            }
        }
    }

    // References to the caller's objects, which must outlive this one; run() keeps both alive
    // until go() returns.
    const settings &s_;
    report &r_;
    std::string root_;
    steady::time_point deadline_;
    std::vector<std::atomic<int>> issued_; // runs each node has started
    std::atomic<bool> stop_checker_{false};
    // Guards the report's counters and faults, and shown_keys_, while threads run.
    std::mutex lock_;
    std::set<std::string> shown_keys_;
};

} // namespace

report run(const settings &s)
{
    // go() fills this in through the reference. All its threads are joined by then, so the report
    // no longer changes when it is returned.
    report r;
    soak_run(s, r).go();
    return r;
}

// Writes a fixed set of summary lines, then at most 20 faults and, when there are more, the number
// stored. The folder's path comes last and only after a fault, when go() has left the folder in
// place.
void print(const report &r, std::FILE *out)
{
    std::fprintf(out,
                 "soak: %ld plug-in runs in %.2f s: %.1f runs/s (joinon %ld, joinoff %ld, "
                 "joinview %ld, joinsend %ld)\n",
                 r.runs, r.seconds, r.runs_per_second(), r.runs_of[0], r.runs_of[1], r.runs_of[2],
                 r.runs_of[3]);
    std::fprintf(out,
                 "soak: checker: %ld passes, %ld files read (%ld empty, %ld of 36 bytes, "
                 "%ld of 102 bytes), %ld gone before opening\n",
                 r.passes, r.observed, r.observed_empty, r.observed_36, r.observed_102, r.vanished);
    std::fprintf(out,
                 "soak: joinview showed %ld log-on, %ld message, %ld log-off notices; %ld "
                 "log-on announcements withdrawn by their sender meanwhile, %ld notices "
                 "written anew by their sender meanwhile (left for the next run)\n",
                 r.shown[0], r.shown[1], r.shown[2], r.withdrawn, r.replaced);
    std::fprintf(out, "soak: %ld runs killed, %ld private files they left swept\n", r.killed,
                 r.swept);
    std::fprintf(out, "soak: drain: %ld rounds, %ld notices, %ld files left\n", r.drain_rounds,
                 r.drain_shown, r.left_over);
    for (size_t i = 0; i < r.faults.size() && i < 20; ++i)
        std::fprintf(out, "soak: FAULT %s\n", r.faults[i].c_str());
    if (r.faults.size() > 20)
        std::fprintf(out, "soak: ... %zu faults in all\n", r.faults.size());
    if (!r.ok())
        std::fprintf(out, "soak: the folder is kept: %s\n", r.folder.c_str());
}

} // namespace soak
