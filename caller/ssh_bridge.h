// An SSH caller, through libssh in server mode. The SSH side of a call
// lives in a process of its own, the bridge, which speaks to the node over
// a socket as a telnet client would: the pty's terminal type and size come
// as TTYPE and NAWS answers, a window change as a new NAWS. So the node, its
// plug-in processes and their relays see a telnet socket, and only the
// bridge ever touches the SSH connection's state.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace caller
{

struct ssh_identity; // the host key, loaded

// The host key in path, made there (0600) when there is none. Gives null
// with error set when it cannot be read or made, or others may read it.
std::shared_ptr<ssh_identity> ssh_host_key(const std::string &path, std::string &error);

// The bridge's whole life, in a process of its own: the key exchange and
// log-on on tcp_fd within login_seconds (any user name, any password or
// none), the session channel and its pty, then the caller's bytes to and
// from node_end until either side ends. First on node_end comes the hello
// (see read_ssh_hello) once the caller is logged on; before that the node
// waits, holding nothing.
[[noreturn]] void run_ssh_bridge(const ssh_identity &key, int tcp_fd, int node_end,
                                 int login_seconds);

// The node's side: waits for the bridge's hello and gives the SSH user
// name in it; nothing when the bridge ended first (a bad client, a client
// that never logged on).
std::optional<std::string> read_ssh_hello(int node_end);

} // namespace caller
