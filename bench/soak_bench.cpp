// The concurrency soak on demand: nodes at once running random plug-ins
// through bbshost on one join folder (see testkit/soak.h).
// usage: soak_bench [--nodes K] [--runs R] [--seconds S] [--seed N] [--kill PERCENT] [--bin DIR]
// [--keep]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testkit/soak.h"

// Starts from this bench's own defaults, lets the command line override them, checks the ranges,
// then makes a single soak run and prints its report. The exit status is 0 for a sound run, 1 when
// the report is not ok, and 2 for a bad command line, which ends before any node starts.
int main(int argc, char **argv)
{
    soak::settings s;
    // Set before the options are read, so they can override these; settings not named here keep
    // the defaults of soak::settings.
    s.bin_dir = JOIN_BIN_DIR;
    s.runs_per_node = 200;
    s.max_seconds = 300;
    for (int i = 1; i < argc; ++i) {
        // Moves i onto the option's argument, so call it once per option: with "--runs 50" at i =
        // 1 it returns argv[2], and the loop goes on at 3.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "soak_bench: %s needs a value\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (!std::strcmp(argv[i], "--nodes"))
            s.nodes = std::atoi(value());
        else if (!std::strcmp(argv[i], "--runs"))
            s.runs_per_node = std::atoi(value());
        else if (!std::strcmp(argv[i], "--seconds"))
            s.max_seconds = std::atof(value());
        else if (!std::strcmp(argv[i], "--seed"))
            s.seed = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
        else if (!std::strcmp(argv[i], "--kill"))
            s.kill_percent = std::atoi(value());
        else if (!std::strcmp(argv[i], "--bin"))
            s.bin_dir = value();
        else if (!std::strcmp(argv[i], "--keep"))
            s.keep_folder = true;
        else {
            std::fprintf(stderr, "usage: soak_bench [--nodes K] [--runs R] [--seconds S] "
                                 "[--seed N] [--kill PERCENT] [--bin DIR] [--keep]\n");
            return 2;
        }
    }
    // atoi gives 0 for text that is no number, so "--nodes x" is refused here too.
    if (s.nodes < 2 || s.nodes > 999 || s.runs_per_node < 1 || s.kill_percent < 0 ||
        s.kill_percent > 100) {
        std::fprintf(stderr,
                     "soak_bench: --nodes takes 2 to 999, --runs 1 or more, --kill 0 to 100\n");
        return 2;
    }
    std::printf("soak: %d nodes, at most %d runs each, at most %.0f s, seed %u, %d%% killed\n",
                s.nodes, s.runs_per_node, s.max_seconds, s.seed, s.kill_percent);
    soak::report r = soak::run(s);
    soak::print(r, stdout);
    std::printf("soak: %s\n", r.ok() ? "sound" : "FAULTS FOUND");
    return r.ok() ? 0 : 1;
}
