// bbshost: runs the join plug-ins for the nodes of a BBS on Linux.
#include <cstdio>
#include <string>
#include <vector>

#include "bbshost/commands.h"

namespace
{

const char usage[] =
    "usage: bbshost run [options] -- PLUGIN [ARGS...]   run one plug-in for one node\n"
    "       bbshost session [options]                   one node of a live BBS\n"
    "       bbshost serve [--listen ADDR:PORT] [options] the BBS for telnet callers\n"
    "       bbshost demo [--dir DIR] [--step]           play a short story across nodes\n"
    "       bbshost local-screen FILE                   show a node's local screen\n"
    "       bbshost help                                the options\n";

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string &verb = args[1];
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
    if (verb == "help" || verb == "--help" || verb == "-h") {
        std::fputs(usage, stdout);
        std::fputs(bbshost::options_help, stdout);
        return 0;
    }
    std::fprintf(stderr, "bbshost: unknown command '%s'\n%s", verb.c_str(), usage);
    return 2;
}
