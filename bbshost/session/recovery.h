// Nodes whose session died (killed, the machine lost power) still hold
// their ONLINE.PRO record and their log-on announcements. Such a node is
// stale (its process gone here, its lease run out elsewhere); whoever finds
// it so logs its caller off as the node's own log-off would have, from what
// its lock keeps, then clears the record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bbshost/session/node_session.h"
#include "bbshost/sysop/node_options.h"
#include "node/node_lock.h"
#include "node/node_run.h"

namespace bbshost
{

constexpr int default_lease_seconds = 60;

// The lease of the config file's [bbs] lease, else the default. A holder
// refreshes it four times a lease.
double lease_seconds(const node_options &o);
inline double refresh_seconds(double lease)
{
    return lease / 4;
}

// The session settings of the config file's [session] section and the
// options, for a session and for the log-off event of a recovered node.
session_settings configured_session(const node_options &o);

struct recovery {
    int node = 0;
    std::string caller;        // from the node's record; empty: nobody was on
    double lease_age = 0;      // seconds since its holder last refreshed its lease
    double lease = 0;          // how long a lease lasts
    bool process_gone = false; // its holder was on this machine, and its process is gone
    long pid = 0;              // the holder's process
    std::string host;          // the holder's machine
    std::string why;           // a door's call: the sign of its hang-up
    std::string error;         // the log-off event did not run
};

// Recovers every stale node of 1..nodes that this process can claim (of two
// machines sweeping at once, each node goes to one of them).
std::vector<recovery> recover_stale_nodes(const node::node_run &c, const session_settings &s,
                                          double lease);

// Logs the caller of a node already claimed off: the log-off event its lock
// keeps, with the name and alias it keeps (a lock that does not say: the
// configured event, with the name from the record), then the record
// cleared and its activity removed. A log-off whose files were written
// already only clears the record. `error` says when it did not run whole.
recovery recover_node(const node::node_run &c, const session_settings &s, int node);

} // namespace bbshost

namespace bbshost
{

// What a live session does first: stale nodes recovered (each a note
// for the sysop), then its own node taken and its lease kept fresh
// until the lock is released. Nothing, and why in `error`, when the node is
// in use or its lock cannot be made.
std::optional<node::node_lock> start_node(const node_options &o, const session_settings &s,
                                          std::string &error);
// The same for a caller who may have any node: the lowest free one of the
// BBS (a stale one is logged off first), which is then o.context.node.
std::optional<node::node_lock> start_lowest_node(node_options &o, const session_settings &s,
                                                 std::string &error);

// Why a session's node is no longer its own, for the sysop: who holds
// its lock now, or that it is gone.
std::string lost_place(const node::node_lock &lock, double lease);

// "Carl Jensen on node 3, left 75 s ago: logged off", for the sysop.
std::string describe(const recovery &r);

} // namespace bbshost
