// Starting bbshost as a real process for the process-level tests: its
// output kept, a folder to run in, and descriptors handed to it (a socket
// at the number a drop file names).
#pragma once

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace process
{

inline std::string bbshost_path()
{
    return std::string(JOIN_BIN_DIR) + "/bbshost";
}

struct result {
    int exit_code = -1; // -1: did not end normally
    std::string out, err;
};

struct invocation {
    std::vector<std::string> args;        // after "bbshost"
    std::string dir;                      // runs there when set
    std::vector<std::pair<int, int>> fds; // (descriptor of ours, number in the child)
};

// Runs bbshost to its end with stdin from /dev/null.
inline result run(const invocation &s)
{
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        return {};
    std::vector<std::string> args = {bbshost_path()};
    args.insert(args.end(), s.args.begin(), s.args.end());
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (auto [ours, theirs] : s.fds) {
            ::dup2(ours, theirs); // dup2 leaves close-on-exec off
        }
        if (!s.dir.empty() && ::chdir(s.dir.c_str()) != 0)
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    result r;
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (::poll(p, 2, 20000) <= 0) {
            ::kill(pid, SIGKILL); // a run that hangs: the test fails on what it has
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                p[i].fd = -1;
                --open_pipes;
            } else {
                (i == 0 ? r.out : r.err).append(buffer, static_cast<size_t>(n));
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    return r;
}

} // namespace process
