#include "bbshost/session/door_node.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "bbshost/session/node_session.h"
#include "bbshost/session/recovery.h"
#include "bbshost/sysop/notes.h"
#include "bbshost/sysop/shown.h"
#include "node/door_call.h"
#include "node/file_fence.h"
#include "node/node_files.h"
#include "node/online.h"

namespace bbshost
{

door_event door_event_of(const node_options &o)
{
    if (o.plugin.empty())
        return door_event::other;
    std::string name = std::filesystem::path(o.plugin[0]).filename().string();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "joinon")
        return door_event::logon;
    if (name == "joinoff")
        return door_event::logoff;
    return door_event::other;
}

namespace
{

// What the who's-online list shows beside the caller, and what tells this
// package's calls from another's: the sysop's info, else the package's
// own name in the drop file.
std::string package_of(const node_options &o)
{
    if (!o.session.info.empty())
        return o.session.info;
    return o.door->software.empty() ? "Door" : o.door->software;
}

// The caller's connection: the socket the drop file's handle names, even
// when the door talks on stdio beside it; else what the door talks on. A
// socket of --connect is the door's own, gone with it: no sign.
std::string connection_of_call(const node_options &o)
{
    struct stat st {
    };
    long long handle = o.door->handle;
    if (handle > 2 && handle < 65536 && ::fstat(static_cast<int>(handle), &st) == 0 &&
        S_ISSOCK(st.st_mode))
        return node::connection_of(static_cast<int>(handle));
    if (o.connect_port)
        return "";
    return node::connection_of(o.context.socket_fd >= 0 ? o.context.socket_fd : 0);
}

bool tcp(const std::string &connection)
{
    return connection.rfind("tcp:", 0) == 0;
}

// A claim of this call: the same package and package node, and not
// another TCP connection (a terminal is new at each run under some
// packages, so it tells nothing). A log-on takes any call of its package
// node: a package has one call on a node at a time.
bool same_call(const node::lock_details &claim, const node::lock_details &ours, bool logon)
{
    return claim.package == ours.package && claim.package_node == ours.package_node &&
           (logon || !(tcp(claim.connection) && tcp(ours.connection) &&
                       claim.connection != ours.connection));
}

double share_time(const std::string &dir)
{
    return node::share_now(dir).value_or(static_cast<double>(std::time(nullptr)));
}

std::string who(const node::lock_details &d)
{
    return shown(d.package, shown_to::sysop, 60) + " node " + std::to_string(d.package_node);
}

// The node's record still names a caller nobody logged off: logged off
// first, as that caller's own log-off would have.
void log_off_leftover(const node::node_run &c, const session_settings &s, int node,
                      const std::string &why)
{
    recovery r = recover_node(c, s, node);
    r.why = why;
    if (!r.caller.empty() || !r.error.empty())
        note(describe(r));
}

} // namespace

door_node start_door(node_options &o)
{
    door_node d;
    d.event = door_event_of(o);
    node::node_run &c = o.context;
    session_settings s = configured_session(o);
    complete_commands(s);
    std::string dir = node::node_files(c).lock_folder();
    if (dir.empty())
        return d;
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    double lease = lease_seconds(o);
    // Every door run looks: a node whose call is gone is logged off here,
    // once, as its joinoff would have.
    for (const recovery &r : recover_stale_nodes(c, s, lease))
        note(describe(r));

    node::lock_details &ours = d.details;
    ours.package = package_of(o);
    ours.package_node = o.given.count("--node") ? c.node : o.door->node;
    ours.connection = connection_of_call(o);
    long holder = node::call_process(ours.connection);

    double now = share_time(dir);
    std::optional<node::lease_info> found;
    for (int n : node::locked_nodes(dir)) {
        node::lease_info info = node::inspect_node(dir, n, lease, now);
        if (info.not_a_file.empty() &&
            same_call(info.details, ours, d.event == door_event::logon)) {
            found = info;
            break;
        }
    }

    if (d.event != door_event::logon) {
        if (found)
            d.lock = node::held_lock(dir, found->node, found->owner);
        if (!d.lock) {
            // No claim (no joinon ran, or the call was logged off): the wished
            // node, as before claims; never silently over another's.
            node::lease_info there = node::inspect_node(dir, c.node, lease, now);
            if (there.held && !there.stale)
                sysop_note(o, who(ours) +
                                  " has no claim of its own (no joinon ran, or its call "
                                  "was taken as gone): it runs on node " +
                                  std::to_string(c.node) + ", held by another caller");
            return d;
        }
        c.node = static_cast<std::int16_t>(d.lock->node());
        ours = found->details;
        // The package may have given the caller more time, or less.
        if (o.door->seconds_left >= 0)
            ours.until = share_time(dir) + static_cast<double>(o.door->seconds_left);
        // A log-off cut short is finished by whoever looks next.
        if (d.event == door_event::logoff)
            ours.state = node::caller_state::logging_off;
        d.lock->set_details(ours);
        std::string name = std::filesystem::path(o.plugin[0]).filename().string();
        const char *doing = d.event == door_event::logoff ? activity_logoff
                            : name == "joinsend"          ? activity_send
                                                          : nullptr;
        if (doing)
            node::write_activity(node::node_files(c).activity(c.node), doing);
        return d;
    }

    int wish = c.node;
    if (found) {
        // A new log-on where the record still names the call before: that
        // caller never logged off.
        d.lock = node::take_stale(dir, found->node, lease, now, &found->owner);
        if (d.lock)
            log_off_leftover(c, s, found->node,
                             "a new log-on at " + who(ours) + " before its log-off");
    }
    if (!d.lock && wish >= 1 && wish <= c.nodes) {
        if ((d.lock = node::take_node(dir, wish, lease)))
            log_off_leftover(c, s, wish, "never logged off before a new log-on here");
        else if ((d.lock = node::take_stale(dir, wish, lease, now)))
            log_off_leftover(c, s, wish, "never logged off before a new log-on here");
    }
    if (!d.lock)
        d.lock = node::take_lowest_node(dir, 1, c.nodes, lease, [&](int n) {
            log_off_leftover(c, s, n, "never logged off before a new log-on here");
        });
    if (!d.lock) {
        sysop_note(o, "every node is in use: " + who(ours) + " runs on node " +
                          std::to_string(wish) + " unclaimed, unseen by the others");
        return d;
    }
    int node = d.lock->node();
    std::string where = who(ours) + " is join node " + std::to_string(node);
    if (node != wish)
        where += " (node " + std::to_string(wish) + ", its wish, is " +
                 (wish >= 1 && wish <= c.nodes ? "another call's" : "not one of the nodes") + ")";
    c.node = static_cast<std::int16_t>(node);
    note(where);

    ours.name = caller_name(c);
    std::string_view alias(c.user.user_alt_name, sizeof c.user.user_alt_name);
    ours.alias = std::string(alias.substr(0, alias.find('\0')));
    ours.logoff = {"joinoff"};
    ours.logoff.insert(ours.logoff.end(), o.plugin.begin() + 1, o.plugin.end());
    ours.state = node::caller_state::on;
    if (o.door->seconds_left >= 0)
        ours.until = share_time(dir) + static_cast<double>(o.door->seconds_left);
    if (!d.lock->hand_to(holder, ours)) {
        d.lock.reset();
        return d;
    }
    node::node_files files(c);
    if (!node::write_online_record(files.online(), node, c.nodes, ours.name, ours.package))
        sysop_note(o, "cannot write " + files.online());
    node::write_activity(files.activity(node), activity_logon);
    return d;
}

void finish_door(door_node &d, const node_options &o, const launch_result &r)
{
    if (!d.lock)
        return;
    const node::node_run &c = o.context;
    node::node_files files(c);
    bool whole = r.started && !r.interrupted && r.error.empty();
    if (d.event == door_event::logoff && whole) {
        d.details.state = node::caller_state::logged_off;
        if (d.lock->set_details(d.details) && node::file_fence_holds()) {
            node::clear_online_record(files.online(), c.node, c.nodes);
            ::unlink(files.activity(c.node).c_str());
        }
        d.lock->release();
        return;
    }
    if (node::file_fence_holds())
        node::write_activity(files.activity(c.node), activity_menu);
    d.lock->abandon(); // the call's until its log-off
}

} // namespace bbshost
