// The runtime's main() for a plug-in started as a process of its own: by
// bbshost, with the node run in a context file, it runs; started from the
// shell, it says what it needs and ends.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "caller/relay.h"
#include "host/runtime.h"
#include "node/node_run.h"

int JOIN_PLUGIN_MAIN(int argc, char **argv);

int main(int argc, char **argv)
{
    const char *context_path = std::getenv(node::context_variable);
    if (!context_path) {
        std::puts("ProBoard SDK 2.15");
        return 1;
    }
    std::string error, outcome_path;
    auto run = node::read_context(context_path, outcome_path, error);
    if (!run) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    // Held by the bbshost that started us, until our own handlers are set.
    if (run->signals_held)
        host::hold_run_signals();

    // A caller gone from a pipe is a hang-up the channel sees as a failed
    // write, as on a socket; the signal would end the run with its trace
    // and local screen unsaved.
    std::signal(SIGPIPE, SIG_IGN);

    // The caller is bbshost's: it relays what we print and the keys we ask for.
    if (run->relay_fd < 0) {
        std::fprintf(stderr, "%s: the host context names no relay to the caller\n", argv[0]);
        return 1;
    }
    caller::relay_channel channel(run->relay_fd, run->ansi);
    host::real_clock clock;
    host::run_hooks hooks;
    hooks.channel = &channel;
    hooks.clock = &clock;

    std::vector<std::string> args(argv, argv + argc);
    host::outcome result = host::run_plugin(JOIN_PLUGIN_MAIN, *run, hooks, args);

    if (!outcome_path.empty())
        node::write_outcome(outcome_path, {result.logoff, result.hung_up, result.interrupted});
    return result.result;
}
