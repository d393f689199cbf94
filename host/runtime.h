// The host runtime behind host.h: one run of one plug-in for one node.
// bbshost and the test harness both come through run_plugin, so tests take
// the same paths as real callers; only the channel, clock and hooks differ.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "caller/channel.h"
#include "caller/terminal_channel.h"
#include "host/host.h"
#include "host/pc/pc.h"
#include "node/dos_path.h"
#include "node/node_run.h"

namespace host
{

using plugin_main = int (*)(int argc, char **argv);

// Real time, or a virtual clock that only waits advance.
class host_clock
{
  public:
    virtual ~host_clock() = default;
    virtual long long now_ms() = 0;
    // Gives the processor away for up to ms, ending early when the caller's
    // input arrives.
    virtual void idle(int ms, caller::channel &channel) = 0;
    // Waits ms whatever the caller does.
    virtual void sleep(int ms) = 0;
};

// A signal has come that ends the run or its caller; a real wait ends early
// for it.
bool signal_pending();

// A tick lasts until the next whole second of the wall clock, or input.
class real_clock : public host_clock
{
  public:
    long long now_ms() override;
    void idle(int ms, caller::channel &channel) override;
    void sleep(int ms) override;
};

class virtual_clock : public host_clock
{
  public:
    explicit virtual_clock(long long start_ms = 1'700'000'000'500LL) : now_(start_ms) {}
    long long now_ms() override { return now_; }
    void idle(int ms, caller::channel &) override { now_ += ms; }
    void sleep(int ms) override { now_ += ms; }
    const long long *now_pointer() const { return &now_; }

  private:
    long long now_;
};

// Failure hooks: a hook that returns true makes that call fail as DOS would.
struct failure_hooks {
    std::function<bool(const std::string &dos_path)> creat, open, unlink;
    std::function<bool(int handle)> read;
    std::function<bool(std::uint16_t size)> malloc;
    std::function<int(const std::string &dos_path)> unlink_errno; // a share's lock refusing it
    // Called once a delete has checked that the file is the one read, just
    // before it is removed: another node may write meanwhile.
    std::function<void(const std::string &dos_path)> before_remove;
};

// What differs between a real run and a test: where the caller is, the
// clock, the failure hooks, and where the trace and local screen are kept.
struct run_hooks {
    caller::channel *channel = nullptr; // required
    host_clock *clock = nullptr;        // required
    failure_hooks fail;
    std::vector<std::string> *trace_lines = nullptr; // the trace kept in memory too
    // The node's screen kept by the caller of run_plugin; when null, the
    // runtime keeps it in the node run's local screen file, if any.
    pc::text_screen *local_screen = nullptr;
};

struct outcome {
    bool hung_up = false;     // the caller left while the plug-in waited
    bool logoff = false;      // menu function 9 was called
    bool interrupted = false; // Ctrl-C or Ctrl-\ ended the plug-in
    int result = -1;          // what the host sees: 0 once the plug-in has ended
};

// SIGHUP, SIGTERM, SIGINT and SIGQUIT held back until the handlers of a run
// are set (run_plugin's, or those of whoever runs a plug-in process): a
// hang-up in a door run's first moment then ends it as any later one does.
// A process started meanwhile inherits them held.
void hold_run_signals();
void release_run_signals();
// Held and not released yet: a plug-in process started now inherits them so.
bool run_signals_are_held();

// Runs the plug-in's main routine for the node run with args (args[0] is
// its name) and returns when it has returned, called host_exit, lost its
// caller or was interrupted. The plug-in's handles, blocks and the
// runtime's state are all gone when it returns, so the next run, of the
// same plug-in or another, starts as the first did.
outcome run_plugin(plugin_main main_routine, const node::node_run &run, const run_hooks &hooks,
                   const std::vector<std::string> &args);

// The emulated PC's screen of the plug-in running in this process, if one
// is: what is shown to its caller is mirrored there meanwhile.
pc::text_screen *running_screen();

// The host's status line in the bottom row of a node's local screen: the
// node, the caller, what the node does.
void draw_status_line(pc::text_screen &screen, int node, int nodes, std::string_view caller,
                      std::string_view doing);

// How the caller of a node run is reached: the socket or stdin/stdout, the
// charset, colour, telnet and scripted keys.
caller::terminal_options caller_terminal(const node::node_run &run);

} // namespace host
