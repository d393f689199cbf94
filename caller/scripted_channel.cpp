#include "caller/scripted_channel.h"

namespace caller
{

int scripted_channel::poll_key()
{
    if (exhausted())
        throw hung_up("the script of keys has run out");
    if (!keys_released())
        return -1;
    return static_cast<unsigned char>(keys_[next_++]);
}

// An ended script is noticed when the plug-in asks for a key, not while it
// merely waits.
bool scripted_channel::wait_for_input(int)
{
    return !exhausted() && keys_released();
}

} // namespace caller
