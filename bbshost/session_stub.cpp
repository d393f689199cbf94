/*
 * Gives the session and demo commands bodies that ignore their arguments, print a "not built yet"
 * line on stderr and return 1.
 */
#include <cstdio>

#include "bbshost/commands.h"

namespace bbshost {

int command_session(const std::vector<std::string> &)
{
    std::fputs("bbshost session: not built yet\n", stderr);
    return 1;
}

int command_demo(const std::vector<std::string> &)
{
    std::fputs("bbshost demo: not built yet\n", stderr);
    return 1;
}

} // namespace bbshost
