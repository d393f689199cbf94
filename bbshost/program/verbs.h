// The verbs of bbshost. Each takes the whole command line and gives the
// exit code: 0 done, 1 failed, 2 bad usage.
#pragma once

#include <string>
#include <vector>

namespace bbshost
{

int command_run(const std::vector<std::string> &args);
int command_session(const std::vector<std::string> &args);
int command_serve(const std::vector<std::string> &args);
int command_demo(const std::vector<std::string> &args);
int command_local_screen(const std::vector<std::string> &args);
int command_status(const std::vector<std::string> &args);
int command_check_share(const std::vector<std::string> &args);

} // namespace bbshost
