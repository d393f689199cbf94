// Starting one plug-in process for one node, as the host does.
#pragma once

#include <string>
#include <vector>

#include "node/context.h"

namespace bbshost
{

struct launch_result {
    bool started = false;
    int exit_code = -1;  // the process's own code; -1 if it did not end normally
    bool logoff = false; // the plug-in called menu function 9
    bool hung_up = false;
    std::string error; // why it did not start or end normally
};

// The plug-in program: a name found beside bbshost, or a path.
std::string find_plugin(const std::string &name);
// The folder bbshost runs from.
std::string program_dir();

launch_result launch_plugin(const host::context &context, const std::vector<std::string> &plugin);

} // namespace bbshost
