// bbshost local-screen: a node's local screen, shown once or followed.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "bbshost/program/verbs.h"
#include "bbshost/sysop/notes.h"
#include "host/pc/pc.h"
#include "node/node_files.h"
#include "node/shared_file.h"

namespace bbshost
{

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
    // A server's folder holds a file per node: the sysop picks one.
    if (std::filesystem::is_directory(path)) {
        complain("bbshost local-screen",
                 path + " is a folder of local screens: give one node's, such as " +
                     node::local_screen_file(path, 1));
        return 2;
    }
    // Followed, the file may come later: the node it belongs to has not
    // run yet.
    if (follow && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        std::fprintf(stderr,
                     "bbshost local-screen: no %s yet; waiting for its node to write it (the node "
                     "runs with --local-screen %s, or serve with --local-screen FOLDER)\n",
                     path.c_str(), path.c_str());
        return follow_screen_file(path);
    }
    if (::access(path.c_str(), R_OK) != 0) {
        complain("bbshost local-screen", "cannot read " + path + ": " + std::strerror(errno));
        return 2;
    }
    pc::text_screen screen;
    if (!pc::load_screen(screen, path)) {
        complain("bbshost local-screen", path + " is not a local screen file");
        return 2;
    }
    if (follow)
        return follow_screen_file(path);
    show_screen_file(path, false);
    return 0;
}

} // namespace bbshost
