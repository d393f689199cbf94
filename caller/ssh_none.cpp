// The static door build links no libssh (Debian has no archive of it): a
// door run needs none, and serve --ssh says where to get it.
#include <unistd.h>

#include "caller/ssh_bridge.h"

namespace caller
{

struct ssh_identity {
};

std::shared_ptr<ssh_identity> ssh_host_key(const std::string &, std::string &error)
{
    error = "this bbshost is the static door build, which has no SSH; serve --ssh needs the "
            "default build";
    return nullptr;
}

void run_ssh_bridge(const ssh_identity &, int, int, int)
{
    ::_exit(1);
}

std::optional<std::string> read_ssh_hello(int)
{
    return std::nullopt;
}

} // namespace caller
