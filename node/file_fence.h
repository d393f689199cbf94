// Whether this process may still touch its node's files. A session that
// holds a node sets the check; the runtime asks it before each create,
// open and delete of a plug-in's run, and the session before its own
// writes. A holder cut off past its lease learns there that another took
// the node, before it reads or removes the new caller's files.
#pragma once

#include <functional>

namespace node
{

// The check, or nothing to end it.
void set_file_fence(std::function<bool()> check);
// True when no check is set, or it holds.
bool file_fence_holds();

// Sets the check for as long as it lives.
class file_fence
{
  public:
    explicit file_fence(std::function<bool()> check) { set_file_fence(std::move(check)); }
    ~file_fence() { set_file_fence(nullptr); }
    file_fence(const file_fence &) = delete;
    file_fence &operator=(const file_fence &) = delete;
};

} // namespace node
