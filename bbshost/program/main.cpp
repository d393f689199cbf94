// bbshost: runs the join plug-ins for the nodes of a BBS on Linux.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "bbshost/program/verbs.h"
#include "bbshost/sysop/settings.h"
#include "bbshost/sysop/shown.h"
#include "host/runtime.h"

namespace
{

const char usage[] =
    "usage: bbshost run [options] -- PLUGIN [ARGS...]   run one plug-in for one node\n"
    "       bbshost session [options]                   one node of a live BBS\n"
    "       bbshost serve [options]                     the BBS for telnet callers\n"
    "       bbshost demo [--dir DIR] [--step]           play a short story across nodes\n"
    "       bbshost local-screen FILE [--follow]        show a node's local screen (live)\n"
    "       bbshost status [--json] [options]           the nodes, their leases and waiting files\n"
    "       bbshost check-share DIR                     check a network share for the nodes\n"
    "       bbshost VERB --help                         a verb's options\n"
    "       bbshost --version\n";

const char demo_help[] =
    "usage: bbshost demo [--dir DIR] [--step]\n"
    "  builds a BBS of five nodes and plays a short story across three of them\n"
    "  --dir DIR   build it in DIR (new or empty; default: a new join-demo-* folder here)\n"
    "  --step      wait for Enter between the steps\n"
    "  colours only on a terminal, and never with NO_COLOR set\n";

const char check_share_help[] =
    "usage: bbshost check-share DIR\n"
    "  reads the mount of DIR, tries on DIR what the nodes rely on (exclusive create, case,\n"
    "  delete while open, the share's clock) and says what to change\n"
    "  exit 0: nothing to change; 1: something to change\n";

const char local_screen_help[] =
    "usage: bbshost local-screen FILE [--follow]\n"
    "  shows a node's local screen, kept in FILE by run, session or serve --local-screen FILE\n"
    "  (given a folder, session and serve keep NODE<n> in it, a file per node)\n"
    "  --follow   redraws it whenever it changes, until Ctrl-C\n";

struct verb_entry {
    const char *name;
    int (*command)(const std::vector<std::string> &);
    const char *usage; // the help's first lines
    unsigned table;    // its options in the table of settings; 0: its own help only
    const char *own;   // its own help
};

const verb_entry verbs[] = {
    {"run", bbshost::command_run, "usage: bbshost run [options] -- PLUGIN [ARGS...]\n",
     bbshost::verb_run, ""},
    {"session", bbshost::command_session, "usage: bbshost session [options]\n",
     bbshost::verb_session, ""},
    {"serve", bbshost::command_serve,
     "usage: bbshost serve [options]\n"
     "  the BBS for telnet callers: each gets the lowest free node and a session\n",
     bbshost::verb_serve, ""},
    {"status", bbshost::command_status,
     "usage: bbshost status [options]\n"
     "  in the BBS folder: logs stale nodes off, then lists each node (caller, where from,\n"
     "  doing, lease) and the join files waiting for it\n",
     bbshost::verb_status, ""},
    {"demo", bbshost::command_demo, "", 0, demo_help},
    {"local-screen", bbshost::command_local_screen, "", 0, local_screen_help},
    {"check-share", bbshost::command_check_share, "", 0, check_share_help},
};

// "--help" or "-h" among a verb's options (before "--": after it they are
// the plug-in's).
bool asks_help(const std::vector<std::string> &args)
{
    for (size_t i = 2; i < args.size() && args[i] != "--"; ++i)
        if (args[i] == "--help" || args[i] == "-h")
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // A write over the file size limit is an error the run reports, not a
    // signal that kills it half-way.
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string &verb = args[1];
    if (verb == "--version" || verb == "version") {
        std::printf("bbshost %s\n", JOIN_VERSION);
        return 0;
    }
    if (verb == "help" || verb == "--help" || verb == "-h") {
        std::fputs(usage, stdout);
        return 0;
    }
    // A door run's hang-up may come at once: it waits for the run's own
    // handlers instead of ending the process unrecorded.
    if (verb == "run")
        host::hold_run_signals();
    for (const verb_entry &v : verbs) {
        if (verb != v.name)
            continue;
        if (asks_help(args)) {
            std::fputs(v.usage, stdout);
            std::fputs(v.own, stdout);
            if (v.table)
                std::fputs(bbshost::options_help(static_cast<bbshost::verb>(v.table)).c_str(),
                           stdout);
            return 0;
        }
        return v.command(args);
    }
    std::fprintf(stderr, "bbshost: unknown command '%s'\n%s", bbshost::shown(verb).c_str(), usage);
    return 2;
}
