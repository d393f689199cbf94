/*
 * Sets up and runs one plug-in inside the test's own process. A temp_bbs owns a fresh folder tree,
 * which run() maps as drive C:. It turns the options into a node run with fixed-width name fields,
 * then hands host::run_plugin a scripted caller, a clock and a trace sink. The trace, the printed
 * bytes and the clock readings come back in a run_result, which calls() can search. The temp_bbs
 * and the options must outlive the call, because the run works on them directly.
 */
#include "testkit/harness.h"

#include "caller/scripted_channel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace harness
{

temp_bbs::temp_bbs()
{
    // mkdtemp replaces the X characters in place, so the string itself holds the finished path
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "join-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder");
    root_ = pattern;
    fs::create_directories(root_ + "/PB/TEXT");
    fs::create_directories(root_ + "/JOIN");
}

temp_bbs::~temp_bbs()
{
    // The error_code overload reports failure instead of throwing, which a destructor must not do.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

std::string temp_bbs::native(std::string_view relative) const
{
    return root_ + "/" + std::string(relative);
}

void temp_bbs::write(std::string_view relative, std::string_view bytes) const
{
    fs::path path = native(relative);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::optional<std::string> temp_bbs::read(std::string_view relative) const
{
    std::ifstream in(native(relative), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool temp_bbs::exists(std::string_view relative) const
{
    return fs::exists(native(relative));
}

std::vector<std::string> temp_bbs::list(std::string_view relative_dir) const
{
    std::vector<std::string> names;
    for (auto &entry : fs::directory_iterator(native(relative_dir)))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string name_field(std::string_view name, char fill)
{
    // With fill ' ', "JD" becomes J, D, one NUL and 33 spaces. A name of 36 bytes or more is cut
    // and gets no NUL.
    std::string field(36, fill);
    std::memcpy(field.data(), name.data(), std::min<size_t>(name.size(), 36));
    if (name.size() < 36)
        field[name.size()] = '\0';
    return field;
}

std::vector<std::string> run_result::calls(std::string_view name) const
{
    std::vector<std::string> found;
    // The parenthesis keeps "open" from also matching a call whose name merely starts with it.
    std::string prefix = std::string(name) + "(";
    for (auto &line : trace)
        if (line.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line);
    return found;
}

namespace
{

// The virtual clock, with the test's hook at each delay.
class hooked_clock : public host::virtual_clock
{
  public:
    explicit hooked_clock(const std::function<void()> &during) : during_(during) {}
    void sleep(int ms) override
    {
        virtual_clock::sleep(ms);
        if (during_)
            during_();
    }

  private:
    // A reference to the caller's options, so those must live as long as the clock.
    const std::function<void()> &during_;
};

} // namespace

run_result run(host::plugin_main main_routine, const temp_bbs &bbs, const run_options &o,
               const std::vector<std::string> &args)
{
    run_result r;
    hooked_clock clock(o.during_delay);
    caller::scripted_channel channel(o.input.value_or(""));
    if (o.keys_after_ms > 0)
        channel.hold_keys_until(clock.now_ms() + o.keys_after_ms, clock.now_pointer());

    // Copies only the node_run part, so the changes below leave the test's options as they were.
    node::node_run run = o;
    std::string user = o.raw_user_name.value_or(name_field(o.user_name));
    std::string alt = o.raw_alt_name.value_or(name_field(o.user_alt_name));
    std::memcpy(run.user.user_name, user.data(), std::min<size_t>(user.size(), 36));
    std::memcpy(run.user.user_alt_name, alt.data(), std::min<size_t>(alt.size(), 36));
    run.user.user_flags = o.flags;
    run.drives.insert(run.drives.begin(), {'C', bbs.root()});
    run.drives.insert(run.drives.end(), o.extra_drives.begin(), o.extra_drives.end());

    host::run_hooks hooks;
    hooks.channel = &channel;
    hooks.clock = &clock;
    hooks.fail = o.fail;
    hooks.trace_lines = &r.trace;
    hooks.local_screen = o.screen;

    r.start_ms = clock.now_ms();
    r.outcome = host::run_plugin(main_routine, run, hooks, args);
    r.end_ms = clock.now_ms();
    r.printed = channel.printed();
    return r;
}

} // namespace harness
