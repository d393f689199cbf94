/*
 * Opens /dev/null and lays it over existing descriptors, whose numbers stay usable.
 */
#include "caller/nowhere.h"

#include <fcntl.h>
#include <unistd.h>

namespace caller
{

int open_nowhere()
{
    return ::open("/dev/null", O_RDWR | O_CLOEXEC);
}

bool to_nowhere(std::initializer_list<int> fds)
{
    int null = open_nowhere();
    if (null < 0)
        return false;
    bool kept = false;
    for (int fd : fds) {
        // When fd was closed, open may hand out that very number; it must then stay open.
        if (fd == null)
            kept = true;
        else
            ::dup2(null, fd);
    }
    if (kept)
        ::fcntl(null, F_SETFD, 0); // as dup2 leaves the others
    else
        ::close(null);
    return true;
}

} // namespace caller
