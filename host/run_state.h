// What the runtime holds for the run in progress. Only host/ sees this.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "host/pc/pc.h"
#include "host/runtime.h"
#include "host/trace.h"

namespace host
{

// host_exit unwinds to run_plugin with this.
struct exit_request {
};

struct run_state {
    const setup &s;
    trace_log trace;
    pc::machine pc;
    outcome result;
    std::map<int, int> handles; // DOS handle -> native descriptor
    std::set<void *> blocks;    // what dos::malloc gave out
    std::FILE *caller_log = nullptr;
    int busy_polls = 0;  // polls and clock reads since the last real wait
    std::string program; // the plug-in's name, for the sysop's status line

    run_state(const setup &setup_in);
    ~run_state();
    run_state(const run_state &) = delete;
    run_state &operator=(const run_state &) = delete;

    caller_channel &channel() { return *s.channel; }
    host_clock &clock() { return *s.clock; }

    // Gives the processor away for one tick (about 10 ms).
    void idle_tick();
    // A poll that found nothing: after a run of them the host gives a tick
    // away itself, as a multitasker that watches for idle polling would.
    void empty_poll();
    // The next key, waiting as long as it takes (the caller may hang up).
    int wait_key();
};

// The run in progress; only valid inside run_plugin.
run_state &current();

} // namespace host
