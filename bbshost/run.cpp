// bbshost run: one plug-in for one node, as the host would run it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

#include "bbshost/commands.h"
#include "bbshost/launch.h"
#include "bbshost/node_options.h"
#include "host/pc/pc.h"

namespace bbshost
{

const char options_help[] =
    "options of run and session:\n"
    "  --node N              this node (default 1)\n"
    "  --nodes K             the number of nodes (default 1)\n"
    "  --user NAME           the caller's name (at most 36 characters)\n"
    "  --alias NAME          the caller's alias (default: the name)\n"
    "  --flags N             the caller's flags (decimal, or 0x for hex)\n"
    "  --system-dir DOSPATH  the host's system folder (default C:\\PB\\)\n"
    "  --drive X=DIR         map DOS drive X to a folder (repeatable; default C=.)\n"
    "  --text-dir DOSPATH    the screens folder (default: system folder + TEXT\\)\n"
    "  --rip                 the caller has RIP graphics\n"
    "  --charset utf8|cp437  the caller's character set (default utf8; cp437 with --dropfile)\n"
    "  --multitasker NAME    none general windows os2 desqview topview taskview\n"
    "                        doubledos doubledos-invisible topview-0a01 (default none)\n"
    "  --input TEXT          the caller's keys given up front (C escapes: \\r \\xNN)\n"
    "  --caller-log FILE     append the raw bytes the plug-in printed\n"
    "  --trace FILE          append one line per host call\n"
    "  --local-screen FILE   keep the node's local screen in FILE\n"
    "  --dropfile FILE       take caller and node from a DOOR32.SYS or DOOR.SYS\n"
    "  --config FILE         the config file (default: bbshost.conf in the current folder)\n"
    "options of session only (--input is for run):\n"
    "  --join-dir DOSPATH    the join folder the events and menu items use (default C:\\JOIN\\)\n"
    "  --pause N             joinview's pause before the menu, in seconds (default 3)\n"
    "  --info TEXT           what the who's-online list shows beside the caller's name\n"
    "options of serve only (and those of session but --node, --user, --alias, --dropfile):\n"
    "  --listen ADDR:PORT    where callers connect (default 127.0.0.1:2323; :PORT: everywhere)\n"
    "  --limit N             callers at once (default: the number of nodes)\n"
    "  --idle MINUTES        log off a caller silent this long (default 10; 0: never)\n";

// Options left unset get the defaults a sysop expects on a single machine.
void apply_defaults(node::node_run &c)
{
    if (c.drives.empty())
        c.drives.emplace_back('C', std::filesystem::current_path().string());
}

int command_run(const std::vector<std::string> &args)
{
    node_options o;
    try {
        o = parse_node_options(args, 2, true);
        complete_node_options(o);
    } catch (const usage_error &e) {
        std::fprintf(stderr, "bbshost run: %s\n", e.message.c_str());
        return 2;
    }
    // A caller gone from a pipe is a hang-up the channel sees as a failed
    // write, not a signal that would end bbshost with its trace unsaved.
    std::signal(SIGPIPE, SIG_IGN);
    launch_result r = launch_plugin(o.context, o.plugin);
    if (!r.error.empty()) {
        std::fprintf(stderr, "bbshost run: %s\n", r.error.c_str());
        return r.started ? 1 : 2;
    }
    std::fflush(stdout);
    if (r.interrupted) {
        std::fputs("bbshost run: interrupted\n", stderr);
        return 1;
    }
    if (r.hung_up)
        std::fputs("bbshost run: the caller hung up\n", stderr);
    if (r.logoff) {
        // Menu function 9: the call ends with the plug-in. On a socket we
        // hang up; a door on stdio tells its BBS package by ending.
        if (o.context.socket_fd >= 0) {
            ::shutdown(o.context.socket_fd, SHUT_RDWR);
            ::close(o.context.socket_fd);
            std::fputs("bbshost run: the caller was logged off; the connection is closed\n",
                       stderr);
        } else {
            std::fputs("bbshost run: the caller was logged off\n", stderr);
        }
    }
    return r.exit_code == 0 ? 0 : 1;
}

int command_local_screen(const std::vector<std::string> &args)
{
    if (args.size() != 3) {
        std::fputs("usage: bbshost local-screen FILE\n", stderr);
        return 2;
    }
    pc::text_screen screen;
    if (::access(args[2].c_str(), R_OK) != 0) {
        std::fprintf(stderr, "bbshost local-screen: cannot read %s: %s\n", args[2].c_str(),
                     std::strerror(errno));
        return 2;
    }
    if (!pc::load_screen(screen, args[2])) {
        std::fprintf(stderr, "bbshost local-screen: %s is not a local screen file\n",
                     args[2].c_str());
        return 2;
    }
    std::string shown = pc::render_screen(screen);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    return 0;
}

} // namespace bbshost
