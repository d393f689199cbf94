// The context file a plug-in process reads on any bytes: it is refused with
// a reason, or taken; what is taken is written again and read back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "node/node_run.h"

namespace
{

std::string scratch(const char *name)
{
    return (std::filesystem::temp_directory_path() /
            ("join-fuzz-context-" + std::to_string(::getpid()) + "-" + name))
        .string();
}

bool same(const node::node_run &a, const node::node_run &b)
{
    return std::memcmp(&a.user, &b.user, sizeof a.user) == 0 && a.node == b.node &&
           a.nodes == b.nodes && a.system_dir == b.system_dir && a.drives == b.drives &&
           a.text_dir == b.text_dir && a.rip == b.rip && a.multitasker == b.multitasker &&
           a.signals_held == b.signals_held && a.charset == b.charset && a.ansi == b.ansi &&
           a.socket_fd == b.socket_fd && a.telnet == b.telnet && a.input == b.input &&
           a.peer == b.peer && a.trace_path == b.trace_path &&
           a.caller_log_path == b.caller_log_path && a.local_screen_path == b.local_screen_path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const std::string given = scratch("given"), again = scratch("again");
    if (std::FILE *f = std::fopen(given.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    std::string outcome, error;
    auto run = node::read_context(given, outcome, error);
    if (!run) {
        if (error.empty())
            std::abort(); // a refusal always says why
        return 0;
    }
    if (!node::write_context(*run, outcome, again))
        return 0;
    std::string outcome_again;
    auto back = node::read_context(again, outcome_again, error);
    if (!back || !same(*run, *back) || outcome_again != outcome)
        std::abort();
    return 0;
}
