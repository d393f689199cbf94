/*
 * Runs one plug-in for one node and reports how it ended. launch_plugin looks the first word of
 * the command up in the table of linked routines: a hit is called in this process, anything else
 * is started as a program. A separate process gets its node run through a context file and leaves
 * its flags in an outcome file, both in a temporary folder, while its bytes pass through a relay
 * served here. Both ways fill the same launch_result. The pid in child ties the run to the signal
 * handler, so one process run at a time is assumed.
 */
#include "bbshost/session/launch.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "caller/nowhere.h"
#include "caller/relay.h"
#include "caller/terminal_channel.h"
#include "caller/wake.h"

// The linked plug-ins' main routines, from the build's list of plug-ins.
#define LINKED_PLUGIN(name) int name##_main(int argc, char **argv);
#include "linked_plugins.inc"
#undef LINKED_PLUGIN

namespace fs = std::filesystem;

namespace bbshost
{

namespace
{

struct linked {
    const char *name;
    host::plugin_main main;
};

// Declarations and entries come from the same list, so a name cannot be paired with another
// plug-in's routine.
const linked linked_plugins[] = {
#define LINKED_PLUGIN(name) {#name, name##_main},
#include "linked_plugins.inc"
#undef LINKED_PLUGIN
};

// A private folder for the context and the outcome of one run.
std::string make_run_dir()
{
    std::string pattern = (fs::temp_directory_path() / "bbshost-XXXXXX").string();
    // mkdtemp writes the final name over the X's in pattern itself; an empty string tells the
    // caller it failed.
    if (!::mkdtemp(pattern.data()))
        return {};
    return pattern;
}

// The plug-in process of the run in progress, so that a signal that ends
// bbshost ends it too.
volatile pid_t child = 0;

extern "C" void pass_on(int sig)
{
    // Read once, so the test and the kill see the same value. With 0, kill would signal the whole
    // process group of bbshost.
    pid_t pid = child;
    if (pid > 0)
        ::kill(pid, sig);
    caller::wake_on_signal();
}

launch_result run_linked(host::plugin_main main_routine, const node::node_run &run,
                         const std::vector<std::string> &plugin, caller::channel *channel)
{
    std::unique_ptr<caller::terminal_channel> own;
    // A channel made here lasts for this run only; one passed in stays the caller's.
    if (!channel) {
        own = std::make_unique<caller::terminal_channel>(host::caller_terminal(run));
        channel = own.get();
    }
    host::real_clock clock;
    host::run_hooks hooks;
    hooks.channel = channel;
    hooks.clock = &clock;
    host::outcome o = host::run_plugin(main_routine, run, hooks, plugin);
    launch_result r;
    r.started = true;
    r.exit_code = o.result;
    r.logoff = o.logoff;
    r.hung_up = o.hung_up;
    r.interrupted = o.interrupted;
    return r;
}

// The caller's channel is this process's: the plug-in gets no descriptor of
// the caller's, only its end of a relay that the channel serves.
launch_result run_process(const node::node_run &run, const std::vector<std::string> &plugin,
                          caller::channel *channel)
{
    launch_result r;
    std::string program = find_plugin(plugin.at(0));
    if (::access(program.c_str(), X_OK) != 0) {
        r.error = "no plug-in program " + program;
        return r;
    }
    std::unique_ptr<caller::terminal_channel> own;
    if (!channel) {
        own = std::make_unique<caller::terminal_channel>(host::caller_terminal(run));
        channel = own.get();
    }
    int ends[2];
    if (!caller::make_relay_pair(ends)) {
        r.error = std::string("cannot make the relay to the plug-in: ") + std::strerror(errno);
        return r;
    }
    struct close_ends {
        int *ends;
        ~close_ends()
        {
            ::close(ends[0]);
            ::close(ends[1]);
        }
    } close_on_leave{ends};
    std::string dir = make_run_dir();
    if (dir.empty()) {
        r.error = "cannot make a temporary folder";
        return r;
    }
    std::string outcome_path = dir + "/outcome";
    std::string context_path = dir + "/context";
    // Changed in a copy: run still describes the caller's connection, while the process is told
    // only of its relay end.
    node::node_run theirs = run;
    theirs.socket_fd = -1;
    theirs.telnet = false;
    theirs.input.reset(); // a script is the channel's
    theirs.relay_fd = ends[1];
    theirs.signals_held = host::run_signals_are_held();
    if (!node::write_context(theirs, outcome_path, context_path)) {
        r.error = "cannot write " + context_path;
        fs::remove_all(dir);
        return r;
    }

    std::vector<std::string> args = plugin;
    // These pointers lead into args, which must stay unchanged until the exec. argv[0] is the name
    // as given, not the path found.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    struct sigaction pass {
    }, ignore{}, old[4];
    pass.sa_handler = pass_on;
    sigemptyset(&pass.sa_mask);
    ignore.sa_handler = [](int) {};
    sigemptyset(&ignore.sa_mask);
    // The order matters: the loop below gives the first two pass_on and the last two the empty
    // handler.
    const int signals[4] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

    // The environment with the context file's name, made before the fork:
    // the child of a process with threads may only exec.
    std::string prefix = std::string(node::context_variable) + "=";
    // An inherited entry of the same name is left out, so the plug-in finds just this one.
    std::string variable = prefix + context_path;
    std::vector<char *> env;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0)
            env.push_back(*e);
    env.push_back(variable.data());
    env.push_back(nullptr);
    int nowhere = caller::open_nowhere();

    // Descriptor numbers survive fork and exec, so the relay_fd in the context file holds in the
    // child once close-on-exec is cleared.
    pid_t pid = ::fork();
    if (pid == 0) {
        // stdin and stdout may be the caller's terminal: not the plug-in's
        if (nowhere >= 0) {
            ::dup2(nowhere, 0);
            ::dup2(nowhere, 1);
        }
        ::fcntl(ends[1], F_SETFD, 0);
        ::execve(program.c_str(), argv.data(), env.data());
        ::_exit(127);
    }
    if (nowhere >= 0)
        ::close(nowhere);
    if (pid < 0) {
        r.error = "cannot start " + program;
        fs::remove_all(dir);
        return r;
    }
    // Set before the handlers go in and held signals are released, so pass_on has a pid to send
    // them to.
    child = pid;
    for (int i = 0; i < 4; ++i)
        ::sigaction(signals[i], i < 2 ? &pass : &ignore, &old[i]);
    host::release_run_signals();
    r.started = true;
    // Readable once the process has ended.
    int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Saved at once, because kill and waitpid may change errno before the message is built.
    std::string unwatched = ended < 0 ? std::strerror(errno) : "";
    if (ended >= 0) {
        caller::relay(*channel, ends[0], ends[1], ended);
        ::close(ended);
    } else {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    // The handlers are installed without SA_RESTART, so a signal can interrupt the wait; the
    // process must still be reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the number may go to another process, which pass_on must not signal.
    child = 0;
    for (int i = 0; i < 4; ++i)
        ::sigaction(signals[i], &old[i], nullptr);
    if (ended < 0) {
        r.error = "cannot watch " + program + ": " + unwatched;
    } else if (WIFEXITED(status)) {
        // The child exits with 127 when execve fails, so a plug-in returning 127 itself is
        // reported the same way.
        r.exit_code = WEXITSTATUS(status);
        if (r.exit_code == 127)
            r.error = "cannot run " + program;
    } else if (WIFSIGNALED(status)) {
        // exit_code stays -1 here; signal 9, say, gives "ended by signal 9".
        r.error = program + " ended by signal " + std::to_string(WTERMSIG(status));
    }
    // Must come before the folder is removed. That removal takes an error code, so a failed
    // clean-up does not throw the result away.
    node::run_end end = node::read_outcome(outcome_path);
    r.logoff = end.logoff;
    r.hung_up = end.hung_up;
    r.interrupted = end.interrupted;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return r;
}

} // namespace

std::string program_dir()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // Without the link the current folder stands in, and find_plugin("joinon") gives "./joinon".
    return ec ? "." : self.parent_path().string();
}

std::string find_plugin(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    return program_dir() + "/" + name;
}

host::plugin_main linked_plugin(const std::string &name)
{
    for (const linked &p : linked_plugins)
        if (name == p.name)
            return p.main;
    return nullptr;
}

// The name must match exactly: "joinon" runs in this process if linked, but "./joinon" always
// starts a program. An empty plugin list throws from at(0).
launch_result launch_plugin(const node::node_run &run, const std::vector<std::string> &plugin,
                            caller::channel *channel)
{
    if (host::plugin_main main_routine = linked_plugin(plugin.at(0)))
        return run_linked(main_routine, run, plugin, channel);
    return run_process(run, plugin, channel);
}

} // namespace bbshost
