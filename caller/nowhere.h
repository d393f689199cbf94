// Where a caller who is gone is put: /dev/null, which takes all output and
// gives no keys.
#pragma once

#include <initializer_list>

namespace caller
{

// A descriptor of /dev/null (close-on-exec), or -1.
int open_nowhere();
// Each of fds made a descriptor of /dev/null; false when it cannot be opened.
bool to_nowhere(std::initializer_list<int> fds);

} // namespace caller
