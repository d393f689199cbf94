// One run of one plug-in: host data, the run state, and the way back to the
// host whether the plug-in returns, calls host_exit or loses its caller.
#include "host/runtime.h"

#include <cstring>
#include <unistd.h>

#include "host/run_state.h"

namespace
{

user_record data_user{};
config_record data_config{};
std::int16_t data_node = 0;
std::string data_system_dir;
const char *data_system_dir_text = "";

host::run_state *running = nullptr;

} // namespace

const user_record &cur_user = data_user;
const config_record &config = data_config;
const std::int16_t &node_number = data_node;
const char *const &system_dir = data_system_dir_text;

namespace host
{

constexpr int tick_ms = 10;
constexpr int polls_per_tick = 16;

run_state &current()
{
    return *running;
}

run_state::run_state(const setup &setup_in)
    : s(setup_in), trace(setup_in.trace_path, setup_in.trace_lines), pc(setup_in.profile)
{
    if (!s.caller_log_path.empty())
        caller_log = std::fopen(s.caller_log_path.c_str(), "ab");
    if (s.local_screen)
        pc.screen() = *s.local_screen;
}

run_state::~run_state()
{
    for (auto &[handle, fd] : handles)
        ::close(fd);
    for (void *block : blocks)
        std::free(block);
    if (caller_log)
        std::fclose(caller_log);
    if (s.local_screen)
        *s.local_screen = pc.screen();
}

void run_state::idle_tick()
{
    busy_polls = 0;
    clock().idle(tick_ms, channel());
}

void run_state::empty_poll()
{
    if (++busy_polls >= polls_per_tick) {
        busy_polls = 0;
        clock().idle(tick_ms, channel());
    }
}

int run_state::wait_key()
{
    for (;;) {
        int key = channel().poll_key();
        if (key >= 0)
            return key;
        clock().idle(50, channel());
    }
}

outcome run_plugin(plugin_main main_routine, const setup &s, const std::vector<std::string> &args)
{
    std::memcpy(&data_user, &s.user, sizeof data_user);
    data_config.node_count = s.nodes;
    data_node = s.node;
    data_system_dir = s.system_dir;
    data_system_dir_text = data_system_dir.c_str();

    run_state state(s);
    running = &state;
    struct clear_running {
        ~clear_running() { running = nullptr; }
    } clear_on_leave;

    if (!args.empty())
        state.program = args[0].substr(args[0].find_last_of('/') + 1);
    std::vector<std::string> storage(args);
    std::vector<char *> argv;
    for (auto &arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    if (state.trace.active()) {
        std::string head = "# run";
        for (auto &arg : args)
            head += " " + c_quote(arg);
        head += " node " + std::to_string(s.node) + " of " + std::to_string(s.nodes);
        state.trace.line(head);
    }
    try {
        main_routine(static_cast<int>(storage.size()), argv.data());
    } catch (const exit_request &) {
        // host_exit: the host regains control as on a return
    } catch (const caller_hung_up &why) {
        state.result.hung_up = true;
        state.trace.line(std::string("# caller hung up: ") + why.what());
    }
    state.trace.line("# end, result 0");
    return state.result;
}

} // namespace host
