// A BBS package as the door tests need one: a process that took the
// caller's TCP connection and runs one `bbshost run --dropfile` per event
// and menu item. Either a process per call, which ends when its caller
// hangs up (Envy, Magicka, WWIV's per node), or one process that keeps
// every call and never notices a hang-up by itself (ENiGMA½'s one process).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testkit/bbshost_process.h"

namespace package
{

// One caller's end of a TCP connection, and the package's end.
struct connection {
    int caller = -1, package = -1;
};

inline connection connect_caller()
{
    connection c;
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        return c;
    c.caller = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c.caller, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        c.package = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return c;
}

// The package's process. Its connections sit at descriptors 10, 11, ...
// (what a drop file's handle names); commands come down a pipe, one door
// run each, and the exit code goes back.
class process
{
  public:
    // per_call: the process ends once the caller at its one connection
    // hangs up. on_pty: each door runs on a pty of its own that the
    // process relays to its one connection, which the door is not given.
    process(std::vector<int> sockets, bool per_call, bool on_pty = false)
    {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Nothing of the test's but its own: another caller's end kept
            // here would hide that caller's hang-up.
            ::dup2(down[0], 3);
            ::dup2(up[1], 4);
            for (size_t i = 0; i < sockets.size(); ++i)
                ::dup2(sockets[i], 10 + static_cast<int>(i));
            for (int fd = 5; fd < 1024; ++fd)
                if (fd < 10 || fd >= 10 + static_cast<int>(sockets.size()))
                    ::close(fd);
            serve(3, 4, per_call && !sockets.empty() ? 10 : -1, on_pty);
        }
        ::close(down[0]);
        ::close(up[1]);
        for (int s : sockets)
            ::close(s); // the package's alone, as a package's accepted socket is
        commands_ = down[1];
        results_ = up[0];
    }
    ~process()
    {
        ::close(commands_);
        ::close(results_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    process(const process &) = delete;
    process &operator=(const process &) = delete;

    pid_t pid() const { return pid_; }

    // One door run: bbshost with args, in dir, stdin /dev/null; its exit code.
    int run(const std::string &dir, const std::vector<std::string> &args)
    {
        std::string line = dir;
        for (const std::string &a : args)
            line += '\x1f' + a;
        line += '\n';
        if (::write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return -1;
        char code = 0;
        return ::read(results_, &code, 1) == 1 ? code : -1;
    }

    // Waits for a per-call process to end after its caller hung up.
    bool ended()
    {
        int status = 0;
        bool done = ::waitpid(pid_, &status, 0) == pid_;
        if (done)
            pid_ = -1;
        return done;
    }

  private:
    [[noreturn]] static void serve(int commands, int results, int watched, bool on_pty)
    {
        std::string pending;
        for (;;) {
            pollfd p[2] = {{commands, POLLIN, 0}, {watched, POLLRDHUP, 0}};
            if (::poll(p, watched >= 0 ? 2 : 1, -1) < 0)
                continue;
            if (watched >= 0 && (p[1].revents & (POLLRDHUP | POLLHUP)))
                ::_exit(0); // the caller hung up: the call is over
            char buffer[4096];
            ssize_t n = ::read(commands, buffer, sizeof buffer);
            if (n <= 0)
                ::_exit(0);
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::vector<std::string> words;
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                for (size_t at = 0;;) {
                    size_t next = line.find('\x1f', at);
                    words.push_back(line.substr(at, next - at));
                    if (next == std::string::npos)
                        break;
                    at = next + 1;
                }
                char code = static_cast<char>(on_pty ? door_on_pty(words) : door_run(words));
                [[maybe_unused]] ssize_t put = ::write(results, &code, 1);
            }
        }
    }

    // In the door's process: bbshost with the command's words, in its folder.
    [[noreturn]] static void exec_door(std::vector<std::string> words)
    {
        std::vector<std::string> args = {::process::bbshost_path()};
        args.insert(args.end(), words.begin() + 1, words.end());
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::chdir(words[0].c_str()) != 0)
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }

    static int ended_with(pid_t door)
    {
        int status = 0;
        ::waitpid(door, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }

    static int door_run(const std::vector<std::string> &words)
    {
        pid_t door = ::fork();
        if (door == 0) {
            ::dup2(::open("/dev/null", O_RDWR), 0);
            ::dup2(0, 1);
            ::close(3);
            ::close(4);
            exec_door(words);
        }
        return ended_with(door);
    }

    // The door on a new pty, as its session's terminal; what it writes is
    // relayed to the caller at 10 until it ends.
    static int door_on_pty(const std::vector<std::string> &words)
    {
        int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return 101;
        std::string slave = ::ptsname(master);
        pid_t door = ::fork();
        if (door == 0) {
            ::setsid();
            int tty = ::open(slave.c_str(), O_RDWR);
            ::ioctl(tty, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; ++fd)
                ::dup2(tty, fd);
            for (int fd = 3; fd < 1024; ++fd)
                ::close(fd);
            exec_door(words);
        }
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) [[maybe_unused]]
                ssize_t put = ::send(10, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
        ::close(master);
        return ended_with(door);
    }

    pid_t pid_ = -1;
    int commands_ = -1, results_ = -1;
};

// What has come to the caller so far.
inline std::string received(int caller)
{
    std::string text;
    char buffer[65536];
    pollfd p{caller, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0) {
        ssize_t n = ::recv(caller, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

} // namespace package
