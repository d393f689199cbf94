// bbshost run: one plug-in for one node, as the host would run it.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "bbshost/program/verbs.h"
#include "bbshost/session/door_node.h"
#include "bbshost/session/launch.h"
#include "bbshost/session/recovery.h"
#include "bbshost/sysop/node_options.h"
#include "bbshost/sysop/notes.h"
#include "host/pc/pc.h"
#include "node/file_fence.h"
#include "node/shared_file.h"

namespace bbshost
{

namespace
{

// A package that stops relaying when its door ends cuts what is still on
// the way: a door waits, a second at most, until its output has left. A
// socket and a tty say what they hold (SIOCOUTQ, TIOCOUTQ), so does a pipe
// (FIONREAD). A pty's slave always says 0: what it holds sits on the
// master's side, out of sight, so there the door gives the reader a moment.
void wait_until_sent(int fd)
{
    using clock = std::chrono::steady_clock;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return;
    unsigned long request = S_ISSOCK(st.st_mode)   ? SIOCOUTQ
                            : ::isatty(fd)         ? TIOCOUTQ
                            : S_ISFIFO(st.st_mode) ? FIONREAD
                                                   : 0;
    if (!request)
        return;
    auto end = clock::now() + std::chrono::seconds(1);
    int queued = 0;
    while (::ioctl(fd, request, &queued) == 0 && queued > 0 && clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    char *tty = ::isatty(fd) ? ::ttyname(fd) : nullptr;
    if (tty && std::strncmp(tty, "/dev/pts/", 9) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

} // namespace

int command_run(const std::vector<std::string> &args)
{
    node_options o;
    try {
        o = parse_node_options(args, 2, true);
        complete_node_options(o);
    } catch (const usage_error &e) {
        refuse("bbshost run", args, e.message);
        return 2;
    }
    notes_to("bbshost run", o);
    for (const std::string &note : o.notes)
        sysop_note(o, note);
    // A caller gone from a pipe is a hang-up the channel sees as a failed
    // write, not a signal that would end bbshost with its trace unsaved.
    std::signal(SIGPIPE, SIG_IGN);
    door_node door;
    std::optional<node::file_fence> fence;
    if (o.door) {
        door = start_door(o);
        if (door.lock) {
            // A claim taken as stale meanwhile is another call's: touched no more.
            double lease = lease_seconds(o);
            door.lock->keep_alive(refresh_seconds(lease), lease);
            fence.emplace([&door] { return door.lock->still_ours(); });
        }
    }
    launch_result r = launch_plugin(o.context, o.plugin);
    if (o.door)
        finish_door(door, o, r);
    if (!r.error.empty()) {
        note(r.error);
        return r.started ? 1 : 2;
    }
    std::fflush(stdout);
    if (o.door)
        wait_until_sent(o.context.socket_fd >= 0 ? o.context.socket_fd : 1);
    if (r.interrupted) {
        if (o.door)
            sysop_note(o, "interrupted");
        else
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
