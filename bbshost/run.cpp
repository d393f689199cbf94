// bbshost run: one plug-in for one node, as the host would run it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bbshost/commands.h"
#include "bbshost/launch.h"
#include "bbshost/node_options.h"
#include "host/pc/pc.h"
#include "node/shared_file.h"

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
    "  --dropfile FILE       take caller and node from a DOOR32.SYS, DOOR.SYS or DORINFOn.DEF\n"
    "  --node-offset N       added to the drop file's node (one join folder, several packages)\n"
    "  --log FILE            append bbshost's notes for the sysop (a door writes none to stderr)\n"
    "  --config FILE         the config file (default: bbshost.conf in the current folder)\n"
    "numbers are decimal (010 is ten)\n"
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
    for (const std::string &note : o.notes)
        sysop_note(o, note);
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
        sysop_note(o, "the caller hung up");
    if (r.logoff) {
        // Menu function 9: the call ends with the plug-in. On a socket we
        // hang up; a door on stdio tells its BBS package by ending.
        if (o.context.socket_fd >= 0) {
            ::shutdown(o.context.socket_fd, SHUT_RDWR);
            ::close(o.context.socket_fd);
            sysop_note(o, "the caller was logged off; the connection is closed");
        } else {
            sysop_note(o, "the caller was logged off");
        }
    }
    return r.exit_code == 0 ? 0 : 1;
}

namespace
{

volatile std::sig_atomic_t follow_ended = 0;

extern "C" void end_follow(int)
{
    follow_ended = 1;
}

bool show_screen_file(const std::string &path, bool clear)
{
    pc::text_screen screen;
    if (!pc::load_screen(screen, path))
        return false;
    std::string shown = pc::render_screen(screen);
    if (clear)
        shown.insert(0, "\x1b[H\x1b[2J");
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
    return true;
}

// Redraws the screen whenever the file changes, looking ten times a second,
// until Ctrl-C (or a hang-up, or SIGTERM); the terminal gets its own colour
// back on a line of its own.
int follow_screen_file(const std::string &path)
{
    struct sigaction act {
    }, saved[3];
    act.sa_handler = end_follow;
    sigemptyset(&act.sa_mask);
    const int signals[3] = {SIGINT, SIGHUP, SIGTERM};
    for (int i = 0; i < 3; ++i)
        ::sigaction(signals[i], &act, &saved[i]);
    // A new screen file is written beside and renamed over: another file.
    node::file_identity shown;
    bool have = false;
    while (!follow_ended) {
        struct stat now {
        };
        if (::stat(path.c_str(), &now) == 0 &&
            (!have || !node::same_file(node::identity_of(now), shown)) &&
            show_screen_file(path, true)) {
            shown = node::identity_of(now);
            have = true;
        }
        struct timespec tenth {
            0, 100'000'000
        };
        ::nanosleep(&tenth, nullptr);
    }
    for (int i = 0; i < 3; ++i)
        ::sigaction(signals[i], &saved[i], nullptr);
    std::fputs("\x1b[0m\n", stdout);
    std::fflush(stdout);
    return 0;
}

} // namespace

int command_local_screen(const std::vector<std::string> &args)
{
    bool follow = args.size() == 4 && args[3] == "--follow";
    if (args.size() != 3 && !follow) {
        std::fputs("usage: bbshost local-screen FILE [--follow]\n", stderr);
        return 2;
    }
    const std::string &path = args[2];
    // Followed, the file may come later: the node it belongs to has not
    // run yet.
    if (follow && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT)
        return follow_screen_file(path);
    if (::access(path.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "bbshost local-screen: cannot read %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 2;
    }
    pc::text_screen screen;
    if (!pc::load_screen(screen, path)) {
        std::fprintf(stderr, "bbshost local-screen: %s is not a local screen file\n", path.c_str());
        return 2;
    }
    if (follow)
        return follow_screen_file(path);
    show_screen_file(path, false);
    return 0;
}

} // namespace bbshost
