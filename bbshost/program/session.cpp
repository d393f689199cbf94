// bbshost session: one node of a live BBS in the terminal it runs in.
#include <cstdio>
#include <unistd.h>

#include "bbshost/program/verbs.h"
#include "bbshost/session/recovery.h"
#include "bbshost/session/session_run.h"
#include "bbshost/sysop/notes.h"

namespace bbshost
{

namespace
{

// Where the caller sits, for the ONLINE.PRO info text: "Local, pts/3".
std::string where_from()
{
    const char *tty = ::isatty(0) ? ::ttyname(0) : nullptr;
    if (!tty)
        return "Local";
    std::string name = tty;
    if (name.rfind("/dev/", 0) == 0)
        name.erase(0, 5);
    return "Local, " + name;
}

} // namespace

int command_session(const std::vector<std::string> &args)
{
    session_start start;
    try {
        start = read_session_start(args);
    } catch (const usage_error &e) {
        refuse("bbshost session", args, e.message);
        return 2;
    }
    notes_to("bbshost session", start.options);
    for (const std::string &text : start.options.notes)
        sysop_note(start.options, text);
    const node::node_run &c = start.options.context;
    if (c.node < 1 || c.node > c.nodes) {
        note("node " + std::to_string(c.node) + " is not one of the " + std::to_string(c.nodes) +
             " nodes (--nodes)");
        return 2;
    }
    if (start.settings.info.empty() && c.socket_fd < 0)
        start.settings.info = where_from();
    // The node is this session's until it ends; held by no other session.
    std::string in_use;
    start.node = start_node(start.options, start.settings, in_use);
    if (!start.node) {
        note(in_use);
        return 1;
    }
    return run_session(std::move(start));
}

} // namespace bbshost
