// A whole joinsend run that declines the offer, at 9, 64 and 255 nodes: the
// node list reads ONLINE.PRO afresh for every node, k(k+1)/2 reads in all.
// Measured in-process through the test harness (virtual clock, trace kept
// in memory) and as a real process started by bbshost, where the local
// pop-up of the multitasker announcement holds the screen for 500 ms.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>

#include "joinsend/joinsend.h"
#include "testkit/harness.h"

extern char **environ;

namespace
{

using bench_clock = std::chrono::steady_clock;

// Every node busy, so each line shows a caller.
std::string online_pro(int nodes)
{
    std::string file;
    for (int n = 1; n <= nodes; n++) {
        std::string record = "CALLER " + std::to_string(n);
        record.resize(36, '\0');
        record += "Browsing";
        record.resize(64, '\0');
        file += record;
    }
    return file;
}

// Repeats run until about budget_ms have passed (at least three times) and
// gives the mean in milliseconds.
template <typename F> double mean_ms(F run, double budget_ms)
{
    int count = 0;
    auto start = bench_clock::now();
    double elapsed = 0;
    do {
        run();
        count++;
        elapsed = std::chrono::duration<double, std::milli>(bench_clock::now() - start).count();
    } while (count < 3 || elapsed < budget_ms);
    return elapsed / count;
}

// bbshost run ... -- joinsend C:\JOIN, output thrown away; false on failure.
bool run_bbshost(const std::string &bbshost, const std::string &root, int nodes)
{
    std::string drive = "C=" + root;
    std::string count = std::to_string(nodes);
    std::vector<std::string> args = {bbshost, "run",      "--drive", drive,     "--node",
                                     "1",     "--nodes",  count,     "--input", "N",
                                     "--",    "joinsend", "C:\\JOIN"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int err = posix_spawn(&pid, bbshost.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string bbshost = argc > 1 ? argv[1] : std::string(JOIN_BIN_DIR) + "/bbshost";
    double budget_ms = argc > 2 ? std::atof(argv[2]) : 1000;

    std::printf("joinsend, declining the offer (mean of repeated runs)\n");
    std::printf("%6s %10s %14s %14s %16s\n", "nodes", "reads", "in-process ms", "bbshost ms",
                "less pop-up ms");
    for (int nodes : {9, 64, 255}) {
        harness::temp_bbs bbs;
        bbs.write("PB/ONLINE.PRO", online_pro(nodes));

        harness::run_options o;
        o.node = 1;
        o.nodes = static_cast<std::int16_t>(nodes);
        o.input = "N";
        auto in_process = mean_ms(
            [&] {
                auto r = harness::run(joinsend_main, bbs, o, {"joinsend", "C:\\JOIN"});
                if (r.calls("host_ask_yes_no").size() != 1)
                    std::fprintf(stderr, "in-process run did not reach the question\n");
            },
            budget_ms);

        bool process_ok = run_bbshost(bbshost, bbs.root(), nodes);
        double process =
            process_ok ? mean_ms([&] { run_bbshost(bbshost, bbs.root(), nodes); }, budget_ms) : -1;
        char process_text[32] = "failed", beyond_text[32] = "-";
        if (process_ok) {
            std::snprintf(process_text, sizeof process_text, "%.3f", process);
            std::snprintf(beyond_text, sizeof beyond_text, "%.3f", process - 500);
        }
        std::printf("%6d %10d %14.3f %14s %16s\n", nodes, nodes * (nodes + 1) / 2, in_process,
                    process_text, beyond_text);
    }
    return 0;
}
