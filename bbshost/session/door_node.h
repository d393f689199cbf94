// A door run's node. The drop file's node (plus offset) is only a wish: a
// door's log-on (joinon) claims a join node for the call, writes its record
// and keeps it until the log-off (joinoff) or a sign of a hang-up; the
// runs between find it again by package, package node and connection.
#pragma once

#include <optional>

#include "bbshost/session/launch.h"
#include "bbshost/sysop/node_options.h"
#include "node/node_lock.h"

namespace bbshost
{

enum class door_event { logon, logoff, other };

// Which event a door run is, from its plug-in's name.
door_event door_event_of(const node_options &o);

struct door_node {
    door_event event = door_event::other;
    std::optional<node::node_lock> lock; // the call's claim; none: the wished node, unclaimed
    node::lock_details details;
};

// Before the plug-in runs: stale nodes logged off, the call's node claimed
// or found, o.context.node set to it, its record and activity written.
door_node start_door(node_options &o);

// After it ran: the activity, or on a whole log-off the record cleared and
// the claim given up; else the claim is left to the call.
void finish_door(door_node &d, const node_options &o, const launch_result &r);

} // namespace bbshost
