// What the runtime holds for the run in progress. Only host/ sees this.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "host/dos_files.h"
#include "host/pc/pc.h"
#include "host/runtime.h"
#include "host/trace.h"

namespace host
{

// host_exit unwinds to run_plugin with this.
struct exit_request {
};

// Ctrl-C or Ctrl-\ unwinds the plug-in with this.
struct interrupted {
};

constexpr const char *hang_up_reason = "the caller hung up (signal)";

struct run_state {
    const node::node_run &run;
    const run_hooks &hooks;
    node::drive_table drives;
    trace_log trace;
    pc::machine pc;
    outcome result;
    std::map<int, int> handles; // DOS handle -> native descriptor
    std::set<void *> blocks;    // what dos::malloc gave out
    file_records files;
    std::FILE *caller_log = nullptr;
    int busy_polls = 0;  // polls and clock reads since the last real wait
    std::string program; // the plug-in's name, for the sysop's status line

    run_state(const node::node_run &run_in, const run_hooks &hooks_in);
    ~run_state();
    run_state(const run_state &) = delete;
    run_state &operator=(const run_state &) = delete;

    caller::channel &channel() { return *hooks.channel; }
    host_clock &clock() { return *hooks.clock; }
    pc::text_screen *kept_screen = nullptr; // where the local screen goes at the end
    pc::text_screen file_screen;            // the local screen file's, when that keeps it

    // Writes the local screen file now, when the run keeps the screen there
    // and it has changed since (the end of the run writes it too).
    void save_local_screen();
    // Gives the processor away for up to ms, the local screen file first
    // brought up to date.
    void idle(int ms);
    // Gives the processor away for one tick (to the clock's next second).
    void idle_tick();
    // A poll that found nothing: after a run of them the host gives a tick
    // away itself, as a multitasker that watches for idle polling would.
    void empty_poll();
    // The next key, waiting as long as it takes (the caller may hang up).
    int wait_key();
    // Ends the plug-in where a signal says so: Ctrl-C at any host call, a
    // hang-up where the plug-in waits for the caller.
    void check_signals();
    void waiting_for_caller();
    // The caller is gone (a hang-up signal came, or output failed): what is
    // sent to them is dropped.
    bool caller_gone() const;
};

// The run in progress; only valid inside run_plugin.
run_state &current();

} // namespace host
