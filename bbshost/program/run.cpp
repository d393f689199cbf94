// bbshost run: one plug-in for one node, as the host would run it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bbshost/program/verbs.h"
#include "bbshost/session/launch.h"
#include "bbshost/sysop/node_options.h"
#include "bbshost/sysop/notes.h"
#include "host/pc/pc.h"
#include "node/shared_file.h"

namespace bbshost
{

int command_run(const std::vector<std::string> &args)
{
    node_options o;
    try {
        o = parse_node_options(args, 2, true);
        complete_node_options(o);
    } catch (const usage_error &e) {
        complain("bbshost run", e.message);
        return 2;
    }
    notes_to("bbshost run", o);
    for (const std::string &note : o.notes)
        sysop_note(o, note);
    // A caller gone from a pipe is a hang-up the channel sees as a failed
    // write, not a signal that would end bbshost with its trace unsaved.
    std::signal(SIGPIPE, SIG_IGN);
    launch_result r = launch_plugin(o.context, o.plugin);
    if (!r.error.empty()) {
        note(r.error);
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

} // namespace bbshost
