// The concurrency soak: many nodes run random sequences of the four plug-ins
// as real processes through `bbshost run` on one join folder, while a
// checker thread reads every join file it can catch. Afterwards the traces
// of joinview tell what each node showed and deleted, and a drain (joinview
// on every node until nothing more shows) must leave no join file behind.
//
// Every writer run has a caller name of its own (N005R00012 is node 5's run
// 12; its alias is A005R00012), so a file's bytes tell which run wrote them
// and a torn or foreign record shows at once.
//
// With kill_percent, that share of the runs is killed with SIGKILL at a
// random moment, as a node that crashes: files must still appear whole or
// not at all, and what the killed runs left under private names is swept
// before the drain, as the next node start does.
//
// Used by tests/soak_test.cpp (a short run in CI) and bench/soak_bench.cpp
// (a long run on demand).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace soak
{

struct settings {
    std::string bin_dir;        // where bbshost and the plug-ins are
    int nodes = 32;             // node processes at once, and --nodes
    int runs_per_node = 15;     // plug-in runs each node makes at most
    double max_seconds = 60;    // the soak stops by then in any case
    int run_timeout_ms = 30000; // a run that takes longer has hung
    unsigned seed = 1;
    bool keep_folder = false; // leave the BBS folder for a post-mortem
    int kill_percent = 0;     // runs killed with SIGKILL at a random moment
    // An existing folder to soak in (a share's folder on its server), kept
    // afterwards; empty: a new one under /tmp.
    std::string folder;
    // Drive C: of each node (a share's mount on that node's machine);
    // unset: the folder itself. The checker reads the folder.
    std::function<std::string(int node)> drive_of;
};

struct report {
    long runs = 0;
    long runs_of[4] = {}; // joinon, joinoff, joinview, joinsend
    double seconds = 0;   // the concurrent part
    long passes = 0;      // checker passes over the folder
    long observed = 0;    // join files the checker read
    long observed_empty = 0, observed_36 = 0, observed_102 = 0;
    long vanished = 0;  // listed, gone before it could be opened
    long killed = 0;    // runs ended by SIGKILL
    long swept = 0;     // private files the killed runs left
    long shown[3] = {}; // notices joinview showed: log-on, message, log-off
    long withdrawn = 0; // a shown log-on announcement its sender had already removed
    long replaced = 0;  // a shown notice its sender had written anew: it stays, shown next
    long drain_rounds = 0;
    long drain_shown = 0;
    long left_over = 0; // join files addressed to a node after the drain
    std::vector<std::string> faults;
    std::string folder;

    bool ok() const { return faults.empty(); }
    double runs_per_second() const { return seconds > 0 ? runs / seconds : 0; }
};

// Runs the soak; the report says what it found.
report run(const settings &s);

// The report as a few lines of text, its first faults included.
void print(const report &r, std::FILE *out);

} // namespace soak
