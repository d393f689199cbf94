// The runtime's main(): a plug-in started by bbshost finds its context and
// runs; started from the shell it says what it needs and ends.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "node/context.h"
#include "host/runtime.h"
#include "caller/terminal_channel.h"

int JOIN_PLUGIN_MAIN(int argc, char **argv);

int main(int argc, char **argv)
{
    const char *context_path = std::getenv(host::context_variable);
    if (!context_path) {
        std::puts("ProBoard SDK 2.15");
        return 1;
    }
    std::string error;
    auto c = host::read_context(context_path, error);
    if (!c) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }

    host::setup s;
    s.user = c->user;
    s.node = c->node;
    s.nodes = c->nodes;
    s.system_dir = c->system_dir;
    for (auto &[letter, root] : c->drives)
        s.drives.add(letter, root);
    s.text_dir = c->text_dir;
    s.rip = c->rip;
    s.profile = pc::multitasker_from_name(c->multitasker).value_or(pc::multitasker::none);
    s.trace_path = c->trace_path;
    s.caller_log_path = c->caller_log_path;

    // A caller gone from a pipe is a hang-up the channel sees as a failed
    // write, as on a socket; the signal would end the run with its trace
    // and local screen unsaved.
    std::signal(SIGPIPE, SIG_IGN);

    host::terminal_options t;
    if (c->socket_fd >= 0)
        t.in_fd = t.out_fd = c->socket_fd;
    t.utf8 = c->charset != "cp437";
    t.ansi = c->ansi;
    t.telnet = c->telnet;
    t.script = c->input;
    host::terminal_channel channel(t);
    host::real_clock clock;
    s.channel = &channel;
    s.clock = &clock;

    pc::text_screen screen;
    if (!c->local_screen_path.empty()) {
        pc::load_screen(screen, c->local_screen_path);
        s.local_screen = &screen;
    }

    std::vector<std::string> args(argv, argv + argc);
    host::outcome result = host::run_plugin(JOIN_PLUGIN_MAIN, s, args);

    if (!c->local_screen_path.empty())
        pc::save_screen(screen, c->local_screen_path);
    if (!c->outcome_path.empty()) {
        std::ofstream out(c->outcome_path, std::ios::trunc);
        out << (result.logoff ? "logoff\n" : "") << (result.hung_up ? "hung-up\n" : "");
    }
    return result.result;
}
