#include "caller/scripted_channel.h"

namespace caller
{

int scripted_channel::poll_key()
{
    if (!exhausted() && !keys_released())
        return -1;
    return script_.take();
}

// An ended script is noticed when the plug-in asks for a key, not while it
// merely waits.
bool scripted_channel::wait_for_input(int)
{
    return !exhausted() && keys_released();
}

} // namespace caller
