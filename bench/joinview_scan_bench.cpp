// The whole-process cost of a joinview run with nothing waiting at 255
// nodes, started by bbshost as a real node would start it, against a plain
// C program that makes the same 765 existence tests and nothing else.
// usage: joinview_scan_bench [runs] [bin-dir]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/harness.h"

extern char **environ;

namespace
{

const int nodes = 255;

struct sample {
    double wall_ms;
    double cpu_ms; // user and system time of the child
};

// Runs args once with no input and no output; false when it did not exit 0
// (the minimal program exits 1 when it finds a file).
bool spawn(const std::vector<std::string> &args, sample &out)
{
    std::vector<std::string> storage(args);
    std::vector<char *> argv;
    for (auto &a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        return false;
    int status = 0;
    struct rusage usage {
    };
    if (wait4(pid, &status, 0, &usage) != pid)
        return false;
    out.wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    out.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How many lines of the trace start with prefix.
int count_lines(const std::string &path, const std::string &prefix)
{
    std::ifstream in(path);
    std::string line;
    int count = 0;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            count++;
    return count;
}

void report(const char *name, std::vector<sample> samples)
{
    std::vector<double> wall;
    double wall_sum = 0, cpu_sum = 0;
    for (const auto &s : samples) {
        wall.push_back(s.wall_ms);
        wall_sum += s.wall_ms;
        cpu_sum += s.cpu_ms;
    }
    std::sort(wall.begin(), wall.end());
    double n = static_cast<double>(samples.size());
    std::printf("%-34s %6zu %9.3f %9.3f %9.3f %9.3f\n", name, samples.size(), wall_sum / n,
                wall[wall.size() / 2], wall.front(), cpu_sum / n);
}

} // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    std::string bin = argc > 2 ? argv[2] : JOIN_BIN_DIR;
    if (runs < 1)
        runs = 1;

    harness::temp_bbs bbs;
    bbs.write("PB/TEXT/MENU.ASC", "menu\n");
    const std::vector<std::string> joinview = {bin + "/bbshost",
                                               "run",
                                               "--drive",
                                               "C=" + bbs.root(),
                                               "--node",
                                               "1",
                                               "--nodes",
                                               "255",
                                               "--",
                                               "joinview",
                                               "C:\\JOIN",
                                               "5",
                                               "MENU"};
    const std::vector<std::string> minimal = {bin + "/minimal_access", bbs.native("JOIN"), "1",
                                              std::to_string(nodes)};

    // Once with a trace: the run must be the one we mean to measure.
    std::string trace = bbs.native("trace.txt");
    std::vector<std::string> traced(joinview.begin(), joinview.begin() + 8);
    traced.insert(traced.end(), {"--trace", trace});
    traced.insert(traced.end(), joinview.begin() + 8, joinview.end());
    sample s;
    if (!spawn(traced, s) || !spawn(minimal, s)) {
        std::fprintf(stderr, "joinview_scan_bench: cannot run %s or %s\n", joinview[0].c_str(),
                     minimal[0].c_str());
        return 1;
    }
    std::printf("joinview, nothing waiting, %d nodes: trace shows %d access, %d open\n\n", nodes,
                count_lines(trace, "access("), count_lines(trace, "open("));

    std::vector<sample> view_samples, minimal_samples;
    for (int i = 0; i < runs; i++) { // interleaved, so drift hits both alike
        if (spawn(joinview, s))
            view_samples.push_back(s);
        if (spawn(minimal, s))
            minimal_samples.push_back(s);
    }
    if (view_samples.empty() || minimal_samples.empty()) {
        std::fprintf(stderr, "joinview_scan_bench: runs failed\n");
        return 1;
    }
    std::printf("%-34s %6s %9s %9s %9s %9s\n", "program (765 access calls)", "runs", "mean ms",
                "median", "min", "cpu ms");
    report("bbshost run -- joinview", view_samples);
    report("minimal_access (C)", minimal_samples);
    return 0;
}
