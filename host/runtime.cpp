// One run of one plug-in: host data, the run state, and the way back to the
// host whether the plug-in returns, calls host_exit or loses its caller.
#include "host/runtime.h"

#include <csignal>
#include <cstring>
#include <iterator>
#include <unistd.h>

#include "caller/wake.h"
#include "host/run_state.h"
#include "node/node_files.h"

namespace
{

user_record data_user{};
config_record data_config{};
std::int16_t data_node = 0;
std::string data_system_dir;
const char *data_system_dir_text = "";

host::run_state *running = nullptr;

// Signals that arrive while a plug-in runs. A hang-up or a request to end
// (SIGHUP, SIGTERM) makes the caller gone: the run goes on without them and
// ends as a hang-up where it next waits for them, so that log-off work still
// completes. Ctrl-C and Ctrl-\ end the plug-in at its next host call.
volatile std::sig_atomic_t hang_up_signal = 0;
volatile std::sig_atomic_t interrupt_signal = 0;

extern "C" void note_hang_up(int)
{
    hang_up_signal = 1;
    caller::wake_on_signal();
}

extern "C" void note_interrupt(int)
{
    interrupt_signal = 1;
    caller::wake_on_signal();
}

// The run's own handlers, and what was there before them.
class run_signals
{
  public:
    run_signals()
    {
        caller::make_signal_wake();
        for (size_t i = 0; i < std::size(signals_); ++i) {
            struct sigaction act;
            std::memset(&act, 0, sizeof act);
            act.sa_handler = i < 2 ? note_hang_up : note_interrupt;
            sigemptyset(&act.sa_mask);
            ::sigaction(signals_[i], &act, &saved_[i]);
        }
        host::release_run_signals();
    }
    ~run_signals()
    {
        for (size_t i = 0; i < std::size(signals_); ++i)
            ::sigaction(signals_[i], &saved_[i], nullptr);
    }
    run_signals(const run_signals &) = delete;
    run_signals &operator=(const run_signals &) = delete;

  private:
    const int signals_[4] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT};
    struct sigaction saved_[4];
};

sigset_t run_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGQUIT})
        sigaddset(&set, sig);
    return set;
}

} // namespace

namespace
{
// Only what hold_run_signals held is released: a session that blocks them
// itself while its log-off runs keeps them blocked.
bool run_signals_held = false;
} // namespace

void host::hold_run_signals()
{
    sigset_t set = run_signal_set();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    run_signals_held = true;
}

bool host::run_signals_are_held()
{
    return run_signals_held;
}

void host::release_run_signals()
{
    if (!run_signals_held)
        return;
    run_signals_held = false;
    sigset_t set = run_signal_set();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

const user_record &cur_user = data_user;
const config_record &config = data_config;
const std::int16_t &node_number = data_node;
const char *const &system_dir = data_system_dir_text;

namespace host
{

// A tick on the virtual clock; the real clock's lasts to its next second.
constexpr int tick_ms = 10;
constexpr int polls_per_tick = 16;

run_state &current()
{
    running->check_signals();
    return *running;
}

run_state::run_state(const node::node_run &run_in, const run_hooks &hooks_in)
    : run(run_in), hooks(hooks_in), drives(node::drive_table_of(run_in)),
      trace(run_in.trace_path, hooks_in.trace_lines),
      pc(pc::multitasker_from_name(run_in.multitasker).value_or(pc::multitasker::none))
{
    if (!run.caller_log_path.empty())
        caller_log = open_caller_log(run.caller_log_path);
    kept_screen = hooks.local_screen;
    if (!kept_screen && !run.local_screen_path.empty()) {
        pc::load_screen(file_screen, run.local_screen_path);
        kept_screen = &file_screen;
    }
    if (kept_screen)
        pc.screen() = *kept_screen;
}

run_state::~run_state()
{
    // A file created and never closed was never whole: it is not seen.
    for (auto &[handle, file] : files.created)
        handles.erase(handle);
    files.created.clear();
    for (auto &[handle, fd] : handles)
        ::close(fd);
    for (void *block : blocks)
        std::free(block);
    if (caller_log)
        std::fclose(caller_log);
    if (kept_screen)
        *kept_screen = pc.screen();
    if (kept_screen == &file_screen)
        pc::save_screen(file_screen, run.local_screen_path);
}

void run_state::save_local_screen()
{
    if (kept_screen != &file_screen ||
        std::memcmp(&pc.screen(), &file_screen, sizeof file_screen) == 0)
        return;
    file_screen = pc.screen();
    pc::save_screen(file_screen, run.local_screen_path);
}

void run_state::check_signals()
{
    // A hang-up is the channel's news: from here on it drops what is sent
    // to the caller, and the session holding it knows the caller is gone.
    if (hang_up_signal && !channel().gone())
        channel().hang_up();
    if (interrupt_signal && std::uncaught_exceptions() == 0) {
        interrupt_signal = 0;
        throw interrupted{};
    }
}

bool signal_pending()
{
    return hang_up_signal || interrupt_signal;
}

bool run_state::caller_gone() const
{
    return hooks.channel->gone();
}

void run_state::waiting_for_caller()
{
    check_signals();
    if (hang_up_signal)
        throw caller::hung_up(hang_up_reason);
}

void run_state::idle(int ms)
{
    // The caller may take minutes: the sysop following the local screen
    // sees it as it is now (a pop-up box restored), not as it was last held.
    save_local_screen();
    files.waited();
    clock().idle(ms, channel());
}

void run_state::idle_tick()
{
    waiting_for_caller();
    busy_polls = 0;
    idle(tick_ms);
}

void run_state::empty_poll()
{
    waiting_for_caller();
    if (++busy_polls >= polls_per_tick) {
        busy_polls = 0;
        idle(tick_ms);
    }
}

int run_state::wait_key()
{
    files.waited(); // key input is a wait, even when the key is already there
    for (;;) {
        waiting_for_caller();
        int key = channel().poll_key();
        if (key >= 0)
            return key;
        idle(50);
    }
}

pc::text_screen *running_screen()
{
    return running ? &running->pc.screen() : nullptr;
}

caller::terminal_options caller_terminal(const node::node_run &run)
{
    caller::terminal_options t;
    if (run.socket_fd >= 0)
        t.in_fd = t.out_fd = run.socket_fd;
    t.utf8 = run.charset != "cp437";
    t.ansi = run.ansi;
    t.telnet = run.telnet;
    t.script = run.input;
    return t;
}

outcome run_plugin(plugin_main main_routine, const node::node_run &run, const run_hooks &hooks,
                   const std::vector<std::string> &args)
{
    std::memcpy(data_user.user_name, run.user.user_name, sizeof data_user.user_name);
    std::memcpy(data_user.user_alt_name, run.user.user_alt_name, sizeof data_user.user_alt_name);
    data_user.user_flags = run.user.user_flags;
    data_config.node_count = run.nodes;
    data_node = run.node;
    data_system_dir = run.system_dir;
    data_system_dir_text = data_system_dir.c_str();

    hang_up_signal = 0;
    interrupt_signal = 0;
    run_signals signals;
    run_state state(run, hooks);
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
        std::string head = trace_run_mark;
        for (auto &arg : args)
            head += " " + c_quote(arg);
        head += " node " + std::to_string(run.node) + " of " + std::to_string(run.nodes);
        state.trace.line(head);
    }
    try {
        main_routine(static_cast<int>(storage.size()), argv.data());
    } catch (const exit_request &) {
        // host_exit: the host regains control as on a return
    } catch (const caller::hung_up &why) {
        state.result.hung_up = true;
        state.trace.line(std::string("# caller hung up: ") + why.what());
    } catch (const interrupted &) {
        state.result.interrupted = true;
        state.trace.line("# interrupted");
        // What follows (the shell, the sysop's note) starts on a line of its
        // own in the terminal's own colour.
        state.channel().send_text("\x07\n");
    }
    // A hang-up signal during a run that did not wait for the caller again.
    if (hang_up_signal && !state.result.hung_up) {
        state.result.hung_up = true;
        state.trace.line(std::string("# caller hung up: ") + hang_up_reason);
    }
    state.trace.line("# end, result 0");
    state.result.result = 0;
    return state.result;
}

} // namespace host
