// What an idle plug-in costs: the CPU time spent by 100 idle releases and by
// a 3-second wait made of them, run through the host runtime with the real
// clock and a caller who types nothing. Each release should give the
// processor away for a tick, so the CPU time stays under 1% of the wall time.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "caller/terminal_channel.h"
#include "console/console.h"
#include "host/runtime.h"

namespace
{

using std::chrono::steady_clock;

double cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double wall_ms(steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(steady_clock::now() - since).count();
}

struct measure {
    const char *what;
    int releases = 0;
    double wall = 0, cpu = 0;
};

measure hundred{"100 idle releases"};
measure three_seconds{"3-second wait"};

// The plug-in: detection as joinview does it, then the two waits.
int idle_main(int, char **)
{
    detect_multitasker();

    auto start = steady_clock::now();
    double cpu = cpu_ms();
    for (int i = 0; i < 100; ++i)
        release_time_slice();
    hundred.releases = 100;
    hundred.cpu = cpu_ms() - cpu;
    hundred.wall = wall_ms(start);

    start = steady_clock::now();
    cpu = cpu_ms();
    three_seconds.releases = 0;
    while (wall_ms(start) < 3000.0) {
        release_time_slice();
        ++three_seconds.releases;
    }
    three_seconds.cpu = cpu_ms() - cpu;
    three_seconds.wall = wall_ms(start);
    return 0;
}

void print(const char *profile, const measure &m)
{
    std::printf("%-10s %-18s %6d %10.1f %9.2f %7.3f%%\n", profile, m.what, m.releases, m.wall,
                m.cpu, 100.0 * m.cpu / m.wall);
}

} // namespace

int main()
{
    // The caller's line: a pipe nobody writes to, so every tick lasts.
    int line[2];
    if (pipe(line) != 0) {
        std::perror("pipe");
        return 1;
    }
    int null_out = open("/dev/null", O_WRONLY);

    caller::terminal_options terminal;
    terminal.in_fd = line[0];
    terminal.out_fd = null_out;

    std::printf("%-10s %-18s %6s %10s %9s %8s\n", "profile", "wait", "calls", "wall ms", "cpu ms",
                "cpu/wall");
    const pc::multitasker profiles[] = {pc::multitasker::none, pc::multitasker::windows,
                                        pc::multitasker::desqview, pc::multitasker::doubledos};
    bool within = true;
    for (pc::multitasker profile : profiles) {
        caller::terminal_channel channel(terminal);
        host::real_clock clock;
        node::node_run run;
        run.profile = profile;
        host::run_hooks hooks;
        hooks.channel = &channel;
        hooks.clock = &clock;
        multitasker_type = MT_NONE;
        host::run_plugin(idle_main, run, hooks, {"idle"});
        print(pc::multitasker_name(profile), hundred);
        print(pc::multitasker_name(profile), three_seconds);
        within = within && hundred.cpu < hundred.wall / 100 &&
                 three_seconds.cpu < three_seconds.wall / 100;
    }
    std::printf("target under 1%% of wall time: %s\n", within ? "met" : "NOT met");
    close(null_out);
    close(line[0]);
    close(line[1]);
    return within ? 0 : 1;
}
