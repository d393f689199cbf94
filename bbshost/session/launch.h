// Running one plug-in for one node, as the host does: a plug-in linked into
// bbshost runs in this process, as the original host loaded a plug-in into
// its memory; a plug-in given by path runs as a process of its own.
#pragma once

#include <string>
#include <vector>

#include "caller/channel.h"
#include "host/runtime.h"
#include "node/node_run.h"

namespace bbshost
{

struct launch_result {
    bool started = false;
    int exit_code = -1;  // the host's result (0); a process's own code; -1 if it did not end
    bool logoff = false; // the plug-in called menu function 9
    bool hung_up = false;
    bool interrupted = false; // Ctrl-C ended it
    std::string error;        // why it did not start or end normally
};

// The main routine of a plug-in linked into bbshost, or null.
host::plugin_main linked_plugin(const std::string &name);
// The plug-in program of a name that is not linked: found beside bbshost,
// or a path.
std::string find_plugin(const std::string &name);
// The folder bbshost runs from.
std::string program_dir();

// Runs PLUGIN [ARGS...] for the node run. The plug-in talks to the caller
// through channel (one made from the node run when it is null), directly
// when linked, through a relay when it is a process of its own, so keys the
// caller typed ahead stay for whoever reads next.
launch_result launch_plugin(const node::node_run &run, const std::vector<std::string> &plugin,
                            caller::channel *channel = nullptr);

} // namespace bbshost
