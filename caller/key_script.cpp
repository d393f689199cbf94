/*
 * Decodes the whole script once, at construction, so that taking a key only moves an index through
 * the result.
 */
#include "caller/key_script.h"

#include "caller/channel.h"
#include "caller/keys.h"

namespace caller
{

key_script::key_script(std::string_view typed) : keys_(keys_of(typed)) {}

unsigned char key_script::take()
{
    if (ended())
        throw hung_up("the script of keys has run out");
    return static_cast<unsigned char>(keys_[next_++]);
}

} // namespace caller
