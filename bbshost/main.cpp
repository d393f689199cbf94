// bbshost: runs the join plug-ins for the nodes of a BBS on Linux.
#include <cstdio>
#include <string>
#include <vector>

#include "bbshost/commands.h"

namespace
{

// Goes to stdout when asked for, and to stderr with exit code 2 when the command is missing or
// unknown.
const char usage[] =
    "usage: bbshost run [options] -- PLUGIN [ARGS...]   run one plug-in for one node\n"
    "       bbshost session [options]                   one node of a live BBS\n"
    "       bbshost serve [--listen ADDR:PORT] [options] the BBS for telnet callers\n"
    "       bbshost demo [--dir DIR] [--step]           play a short story across nodes\n"
    "       bbshost local-screen FILE [--follow]        show a node's local screen (live)\n"
    "       bbshost status [--json] [options]           the nodes, their leases and waiting files\n"
    "       bbshost check-share DIR                     check a network share for the nodes\n"
    "       bbshost help                                the options\n";

// "--help" or "-h" among a verb's options (before "--": after it they are
// the plug-in's).
bool asks_help(const std::vector<std::string> &args)
{
    // Starts at 2, after the program name and the verb. In "bbshost run -- join --help" the scan
    // stops at "--", and the plug-in gets the --help.
    for (size_t i = 2; i < args.size() && args[i] != "--"; ++i)
        if (args[i] == "--help" || args[i] == "-h")
            return true;
    return false;
}

const char demo_help[] =
    "usage: bbshost demo [--dir DIR] [--step]\n"
    "  builds a BBS of five nodes and plays a short story across three of them\n"
    "  --dir DIR   build it in DIR (new or empty; default: a new join-demo-* folder here)\n"
    "  --step      wait for Enter between the steps\n"
    "  colours only on a terminal, and never with NO_COLOR set\n";

const char status_help[] =
    "usage: bbshost status [--json] [--join-dir DOSPATH] [options of run]\n"
    "  in the BBS folder: logs stale nodes off, then lists each node (caller, where from,\n"
    "  doing, lease) and the join files waiting for it\n"
    "  --json               the same as one JSON object\n"
    "  --join-dir DOSPATH   the join folder (default: [session] join-dir, else C:\\JOIN\\)\n";

const char check_share_help[] =
    "usage: bbshost check-share DIR\n"
    "  reads the mount of DIR, tries on DIR what the nodes rely on (exclusive create, case,\n"
    "  delete while open, the share's clock) and says what to change\n"
    "  exit 0: nothing to change; 1: something to change\n";

const char local_screen_help[] =
    "usage: bbshost local-screen FILE [--follow]\n"
    "  shows a node's local screen, kept in FILE by run or session --local-screen FILE\n"
    "  --follow   redraws it whenever it changes, until Ctrl-C\n";

} // namespace

// Help is answered before a command is called, so asking for it starts nothing. The commands' own
// results become the exit code.
int main(int argc, char **argv)
{
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    // A reference into args, which must not be changed from here on; the size test above makes
    // sure that args[1] exists.
    const std::string &verb = args[1];
    // The scan looks at no other option, so "bbshost run --nodes x --help" prints the help and
    // does not complain about x.
    if ((verb == "run" || verb == "session") && asks_help(args)) {
        std::fputs(verb == "run" ? "usage: bbshost run [options] -- PLUGIN [ARGS...]\n"
                                 : "usage: bbshost session [options]\n",
                   stdout);
        std::fputs(bbshost::options_help, stdout);
        return 0;
    }
    // Apart from run and session because its usage line names options of its own; the shared
    // options follow it in the same way.
    if (verb == "serve" && asks_help(args)) {
        std::fputs("usage: bbshost serve [--listen ADDR:PORT] [--limit N] [--idle MINUTES] "
                   "[options]\n",
                   stdout);
        std::fputs(bbshost::options_help, stdout);
        return 0;
    }
    // Verbs whose help text is complete in itself, so options_help is not added. A new verb of
    // this sort needs a row here and a call below.
    const struct {
        const char *verb, *help;
    } own_help[] = {{"demo", demo_help},
                    {"status", status_help},
                    {"check-share", check_share_help},
                    {"local-screen", local_screen_help}};
    // A verb that matches without --help falls through to the calls below.
    for (auto &h : own_help)
        if (verb == h.verb && asks_help(args)) {
            std::fputs(h.help, stdout);
            return 0;
        }
    // The commands get args whole, with the program name and the verb still in front.
    if (verb == "run")
        return bbshost::command_run(args);
    if (verb == "session")
        return bbshost::command_session(args);
    if (verb == "serve")
        return bbshost::command_serve(args);
    if (verb == "demo")
        return bbshost::command_demo(args);
    if (verb == "local-screen")
        return bbshost::command_local_screen(args);
    if (verb == "status")
        return bbshost::command_status(args);
    if (verb == "check-share")
        return bbshost::command_check_share(args);
    // Here the help word stands in place of the verb; after a verb it was dealt with above.
    if (verb == "help" || verb == "--help" || verb == "-h") {
        std::fputs(usage, stdout);
        std::fputs(bbshost::options_help, stdout);
        return 0;
    }
    // The verb is passed as an argument and not as part of the format, so a percent sign in it is
    // printed as it stands.
    std::fprintf(stderr, "bbshost: unknown command '%s'\n%s", verb.c_str(), usage);
    return 2;
}
