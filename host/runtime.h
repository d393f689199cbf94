// The host runtime behind host.h: one run of one plug-in for one node.
// bbshost and the test harness both come through run_plugin, so tests take
// the same paths as real callers; only the channel, clock and hooks differ.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "caller/channel.h"
#include "node/dos_path.h"
#include "host/host.h"
#include "host/pc/pc.h"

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
    virtual void idle(int ms, caller_channel &channel) = 0;
    // Waits ms whatever the caller does.
    virtual void sleep(int ms) = 0;
};

class real_clock : public host_clock
{
  public:
    long long now_ms() override;
    void idle(int ms, caller_channel &channel) override;
    void sleep(int ms) override;
};

class virtual_clock : public host_clock
{
  public:
    explicit virtual_clock(long long start_ms = 1'700'000'000'500LL) : now_(start_ms) {}
    long long now_ms() override { return now_; }
    void idle(int ms, caller_channel &) override { now_ += ms; }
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
};

struct setup {
    user_record user{};
    std::int16_t node = 1;
    std::int16_t nodes = 1;
    std::string system_dir = "C:\\PB\\";
    drive_table drives;
    std::string text_dir; // DOS path of the screens; empty: system_dir + "TEXT\"
    bool rip = false;
    pc::multitasker profile = pc::multitasker::none;

    caller_channel *channel = nullptr; // required
    host_clock *clock = nullptr;       // required
    failure_hooks fail;

    std::string trace_path;                          // one line per call, appended
    std::vector<std::string> *trace_lines = nullptr; // the same lines, kept in memory
    std::string caller_log_path;                     // the raw bytes the plug-in printed, appended
    pc::text_screen *local_screen = nullptr;         // the node's screen, kept by the caller
};

struct outcome {
    bool hung_up = false; // the caller left while the plug-in waited
    bool logoff = false;  // menu function 9 was called
    int result = 0;       // what the host sees: always 0
};

// Runs the plug-in's main routine with args (args[0] is its name) and
// returns when it has returned or called host_exit.
outcome run_plugin(plugin_main main_routine, const setup &s, const std::vector<std::string> &args);

} // namespace host
