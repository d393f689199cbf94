// A signal ends a wait at once: the handler writes a byte to a pipe that
// every wait of the caller's channel polls beside the caller's input. The
// byte stays until a wait takes it, so a signal that comes just before a
// wait begins still ends it.
#pragma once

namespace caller
{

// Makes this process's pipe (again, after a fork: a pipe shared with the
// parent would let one process take the other's wake). Call before the
// handlers that use it are set.
void make_signal_wake();
// For signal handlers: wakes the wait in progress, or the next one.
void wake_on_signal();
// The pipe's end to poll for reading, -1 when there is none.
int signal_wake_fd();
// Takes what the handlers wrote; their flags tell what happened.
void take_signal_wake();
// Waits up to timeout_ms (negative: as long as it takes) for fd to be
// readable; true when it is. A signal ends the wait with false, its wake
// taken: whoever waits looks at what it said.
bool wait_readable(int fd, int timeout_ms);

} // namespace caller
