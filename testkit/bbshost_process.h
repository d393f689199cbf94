// Starting bbshost as a real process for the process-level tests: its
// output kept, a folder to run in, descriptors handed to it (a socket at the
// number a drop file names), keys on a stdin that stays open, and a time
// after which it counts as hung.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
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
    bool timed_out = false; // killed, with what it had said by then
    long max_rss_kb = 0;    // bbshost and the plug-in it ran
};

struct invocation {
    std::vector<std::string> args;        // after "bbshost"
    std::string dir;                      // runs there when set
    std::vector<std::pair<int, int>> fds; // (descriptor of ours, number in the child)
    // stdin: /dev/null, or a pipe holding these keys that stays open, so a
    // program that reads when it should not waits until it is killed
    std::optional<std::string> held_input;
    std::vector<std::string> env; // NAME=VALUE added
    bool stderr_into_out = false;
    int timeout_seconds = 60;
    int timeout_ms = 0; // when set, instead of timeout_seconds (a crash at a chosen moment)
    // The file size limit (ulimit -f), with SIGXFSZ as a real run has it:
    // the tests themselves ignore it.
    std::optional<rlim_t> file_size_limit;
    // When set: the controlling terminal of a session that bbshost's parent
    // is in without leading it, as a package started from a terminal has it
    // (a BBS daemon started from the sysop's shell). It is not stdin by
    // itself: give it in fds.
    int session_tty = -1;
};

// In the child: a session with tty as its terminal, led by this process,
// whose child stands for the package and runs bbshost as its own child.
// Returns in the process that goes on to exec bbshost.
inline void package_session(int tty)
{
    ::setsid();
    ::ioctl(tty, TIOCSCTTY, 0);
    for (int level = 0; level < 2; ++level) {
        pid_t child = ::fork();
        if (child == 0)
            continue;
        int status = 0;
        while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
}

// Runs bbshost to its end, or kills it (and the plug-in it started) once
// the time is up.
inline result run(const invocation &s)
{
    int in[2] = {-1, -1}, out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0 || (s.held_input && ::pipe(in) != 0))
        return {};
    std::vector<std::string> args = {bbshost_path()};
    args.insert(args.end(), s.args.begin(), s.args.end());
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        // a hang is killed with the plug-in it started
        if (s.session_tty >= 0)
            package_session(s.session_tty);
        else
            ::setpgid(0, 0);
        if (s.held_input) {
            ::dup2(in[0], 0);
            ::close(in[1]);
        } else {
            ::dup2(::open("/dev/null", O_RDONLY), 0);
        }
        ::dup2(out[1], 1);
        ::dup2(s.stderr_into_out ? out[1] : err[1], 2);
        for (auto [ours, theirs] : s.fds)
            ::dup2(ours, theirs); // dup2 leaves close-on-exec off
        if (!s.dir.empty() && ::chdir(s.dir.c_str()) != 0)
            ::_exit(126);
        for (const auto &e : s.env)
            ::putenv(const_cast<char *>(e.c_str()));
        if (s.file_size_limit) {
            std::signal(SIGXFSZ, SIG_DFL);
            rlimit limit{*s.file_size_limit, *s.file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (s.held_input) {
        ::close(in[0]);
        // a pipe takes a few keys at once; what it does not take is not needed
        [[maybe_unused]] ssize_t put = ::write(in[1], s.held_input->data(), s.held_input->size());
    }

    result r;
    auto deadline = std::chrono::steady_clock::now() +
                    (s.timeout_ms > 0 ? std::chrono::milliseconds(s.timeout_ms)
                                      : std::chrono::milliseconds(s.timeout_seconds * 1000LL));
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            r.timed_out = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        if (::poll(p, 2, s.timeout_ms > 0 ? 1 : 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[65536];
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
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (s.held_input)
        ::close(in[1]);
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    r.max_rss_kb = usage.ru_maxrss;
    return r;
}

} // namespace process
