// What an idle plug-in costs: the CPU time of a 3-second timed wait as
// joinview makes it (releases until the clock's seconds pass a deadline) and
// of a key wait, run through the host runtime with the real clock, and how
// long a key written to the caller's line takes to reach the plug-in. Each
// release gives the processor away until the next whole second or a key, so
// the CPU time stays under 0.1% of the wall time and a key arrives within 1 ms.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <thread>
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

measure timed{"3-second timed wait"};
measure keyed{"key wait, 2.5 s"};
int line_in = -1;               // the caller's line, written by the typist
steady_clock::time_point typed; // when the key went in
double key_latency_ms = 0;      // from the key written to the plug-in seeing it

// The plug-in: detection as joinview does it, then the two waits.
int idle_main(int, char **)
{
    detect_multitasker();

    auto start = steady_clock::now();
    double cpu = cpu_ms();
    timed.releases = 0;
    std::int32_t deadline = dos::time(nullptr) + 3;
    while (dos::time(nullptr) <= deadline) {
        release_time_slice();
        ++timed.releases;
    }
    timed.cpu = cpu_ms() - cpu;
    timed.wall = wall_ms(start);

    std::thread typist([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        typed = steady_clock::now();
        if (::write(line_in, "\r", 1) != 1)
            std::perror("write");
    });
    start = steady_clock::now();
    cpu = cpu_ms();
    keyed.releases = 0;
    while (host_poll_key() == 0) {
        release_time_slice();
        ++keyed.releases;
    }
    key_latency_ms = wall_ms(typed);
    keyed.cpu = cpu_ms() - cpu;
    keyed.wall = wall_ms(start);
    typist.join();
    return 0;
}

void print(const char *profile, const measure &m, const char *latency)
{
    std::printf("%-10s %-20s %6d %10.1f %9.2f %7.3f%% %s\n", profile, m.what, m.releases, m.wall,
                m.cpu, 100.0 * m.cpu / m.wall, latency);
}

} // namespace

int main()
{
    // The caller's line: a pipe only the typist writes to.
    int line[2];
    if (pipe(line) != 0) {
        std::perror("pipe");
        return 1;
    }
    int null_out = open("/dev/null", O_WRONLY);

    caller::terminal_options terminal;
    terminal.in_fd = line[0];
    terminal.out_fd = null_out;

    std::printf("%-10s %-20s %6s %10s %9s %8s %s\n", "profile", "wait", "calls", "wall ms",
                "cpu ms", "cpu/wall", "key ms");
    line_in = line[1];
    const pc::multitasker profiles[] = {pc::multitasker::none, pc::multitasker::windows,
                                        pc::multitasker::desqview, pc::multitasker::doubledos};
    bool within = true;
    for (pc::multitasker profile : profiles) {
        caller::terminal_channel channel(terminal);
        host::real_clock clock;
        node::node_run run;
        run.multitasker = pc::multitasker_name(profile);
        host::run_hooks hooks;
        hooks.channel = &channel;
        hooks.clock = &clock;
        multitasker_type = MT_NONE;
        host::run_plugin(idle_main, run, hooks, {"idle"});
        char latency[32];
        std::snprintf(latency, sizeof latency, "%.3f", key_latency_ms);
        print(pc::multitasker_name(profile), timed, "");
        print(pc::multitasker_name(profile), keyed, latency);
        within = within && timed.cpu < timed.wall / 1000 && keyed.cpu < keyed.wall / 1000 &&
                 key_latency_ms < 1.0;
    }
    std::printf("goal under 0.1%% of wall time, a key within 1 ms: %s\n",
                within ? "met" : "NOT met");
    close(null_out);
    close(line[0]);
    close(line[1]);
    return within ? 0 : 1;
}
