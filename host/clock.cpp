// The real clock: wall time, and waits that give the processor away.
#include <chrono>
#include <poll.h>
#include <thread>

#include "caller/wake.h"
#include "host/runtime.h"

namespace host
{

long long real_clock::now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A waiting plug-in reads whole seconds, so nothing it can see changes
// before the next one: the tick lasts until then unless input arrives or a
// signal comes (its handler wakes the wait). A key that is already waiting
// must not end the tick at once (a timed wait reads no keys).
void real_clock::idle(int, caller::channel &channel)
{
    using namespace std::chrono;
    auto end = steady_clock::now() + milliseconds(1000 - now_ms() % 1000);
    bool key_waiting = channel.wait_for_input(0);
    while (!signal_pending()) {
        auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
        if (left <= 0)
            return;
        int ms = static_cast<int>(left);
        if (key_waiting) {
            pollfd wake{caller::signal_wake_fd(), POLLIN, 0};
            if (::poll(&wake, 1, ms) > 0)
                caller::take_signal_wake();
        } else if (channel.wait_for_input(ms)) {
            return;
        }
    }
}

void real_clock::sleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace host
