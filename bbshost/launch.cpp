/*
 * Runs one plug-in as a child process and reports how it ended. The two sides talk through files
 * in a temporary folder made for the run: the context is written before the fork and its path goes
 * to the child in an environment variable, and the outcome file is read after the child has ended.
 * The folder is removed last, and also when a step after its making fails.
 */
#include "bbshost/launch.h"

#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace bbshost
{

std::string program_dir()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? "." : self.parent_path().string();
}

// A name with a slash is taken as a path; any other is looked for beside bbshost, and PATH is not
// searched.
std::string find_plugin(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    return program_dir() + "/" + name;
}

namespace
{

// A private folder for the context and the outcome of one run.
std::string make_run_dir()
{
    std::string pattern = (fs::temp_directory_path() / "bbshost-XXXXXX").string();
    // mkdtemp writes the real name over the X's, so pattern must be a string of our own.
    if (!::mkdtemp(pattern.data()))
        return {};
    return pattern;
}

} // namespace

launch_result launch_plugin(const host::context &context, const std::vector<std::string> &plugin)
{
    launch_result r;
    std::string program = find_plugin(plugin.at(0));
    if (::access(program.c_str(), X_OK) != 0) {
        r.error = "no plug-in program " + program;
        return r;
    }
    std::string dir = make_run_dir();
    if (dir.empty()) {
        r.error = "cannot make a temporary folder";
        return r;
    }
    host::context c = context;
    c.outcome_path = dir + "/outcome";
    std::string context_path = dir + "/context";
    if (!host::write_context(c, context_path)) {
        r.error = "cannot write " + context_path;
        fs::remove_all(dir);
        return r;
    }

    std::vector<std::string> args = plugin;
    // These pointers lead into args, which must stay unchanged until the exec. The plug-in sees
    // its name as it was typed, not the path found.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(host::context_variable, context_path.c_str(), 1);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    if (pid < 0) {
        r.error = "cannot start " + program;
        fs::remove_all(dir);
        return r;
    }
    r.started = true;
    int status = 0;
    // A signal can break off the wait while the child still runs, so it is taken up again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
        // 127 is what the child gives when execv fails; a plug-in that itself exits with 127 is
        // reported the same way.
        if (r.exit_code == 127)
            r.error = "cannot run " + program;
    } else if (WIFSIGNALED(status)) {
        r.error = program + " ended by signal " + std::to_string(WTERMSIG(status));
    }
    std::ifstream outcome(c.outcome_path);
    std::string line;
    while (std::getline(outcome, line)) {
        r.logoff |= line == "logoff";
        r.hung_up |= line == "hung-up";
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return r;
}

} // namespace bbshost
