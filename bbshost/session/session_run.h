// The session of `bbshost session`, for a node run and settings given: the
// same session `bbshost serve` runs on each connection.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bbshost/session/node_session.h"
#include "bbshost/sysop/node_options.h"
#include "node/node_lock.h"

namespace bbshost
{

struct session_start {
    node_options options; // options.context is the node run
    session_settings settings;
    bool ask_name = true; // no --user and no drop file: the caller gives a name
    bool alias_set = false;
    // A name the caller gave before the log-on (an SSH user name), taken
    // unless a caller of that name is on already.
    std::string offered_name;
    std::optional<node::node_lock> node; // the node, taken for the session
    // Any free node will do (serve's callers), else only this one: where
    // the session goes when its node was lost to another caller.
    bool any_node = false;
    // The caller's channel when it is made before the session (serve's,
    // negotiated); null: the session makes it from the node run.
    std::unique_ptr<::caller::terminal_channel> channel;
};

// The options of `session` (or serve) from args[2] on, completed from the
// config file. Throws usage_error.
session_start read_session_start(const std::vector<std::string> &args, verb v = verb_session);

// Told "log-on" once the caller is logged on and "log-off" once logged off.
using session_event = std::function<void(const char *event, const node::node_run &run)>;

// Log-on, the menu until good-bye or hang-up, log-off, on the node that
// start.node holds. SIGHUP and SIGTERM
// are a hang-up: the caller is logged off all the same. Gives the exit code.
int run_session(session_start start, const session_event &event = {});

} // namespace bbshost
