/*
 * Keeps one check for the whole process; setting another replaces it, and an empty one lifts the
 * fence.
 */
#include "node/file_fence.h"

namespace node
{

namespace
{

std::function<bool()> &the_check()
{
    static std::function<bool()> check;
    return check;
}

} // namespace

void set_file_fence(std::function<bool()> check)
{
    the_check() = std::move(check);
}

bool file_fence_holds()
{
    const auto &check = the_check();
    return !check || check();
}

} // namespace node
