// The real clock: wall time, and waits that give the processor away.
#include <chrono>
#include <thread>

#include "host/runtime.h"

namespace host
{

long long real_clock::now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A key that is already waiting must not end every tick at once (a timed
// wait reads no keys), and a channel that cannot wait must not make one
// spin: the tick always lasts, unless input arrives during it.
void real_clock::idle(int ms, caller::channel &channel)
{
    auto start = std::chrono::steady_clock::now();
    if (!channel.wait_for_input(0) && channel.wait_for_input(ms))
        return;
    auto left = std::chrono::milliseconds(ms) - (std::chrono::steady_clock::now() - start);
    if (left > std::chrono::milliseconds(0))
        std::this_thread::sleep_for(left);
}

void real_clock::sleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace host
