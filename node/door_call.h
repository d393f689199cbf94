// The call a door run belongs to, as /proc tells it: the caller's
// connection and the package's process that holds the call. Door runs are
// short; the call is not. Nothing here keeps a copy of the connection: a
// kept socket or pty would hold the call open, or hang the package's relay.
#pragma once

#include <string>

namespace node
{

// What fd is as a connection: "tcp:INODE" (a TCP socket, whose end the
// kernel's tables show), "socket:INODE" (another socket), "pipe:INODE",
// "tty:/dev/pts/3"; "" when fd is none of them.
std::string connection_of(int fd);

// The package's process of the call on `connection`: the highest of this
// process's ancestors that has a socket or pipe open (the one that took the
// call and outlives its door runs); for a terminal, the process that made
// it the door's (the parent of the highest ancestor that has it open). 0
// when none is found.
long call_process(const std::string &connection);

// False once a TCP connection is no longer established (the caller hung
// up, or the package closed it); true for one that cannot be told.
bool connection_alive(const std::string &connection);

} // namespace node
