/*
 * Frees BBS nodes whose session has died and takes a node for a session that is starting. A sweep
 * over the lock folder claims each stale lock, runs the log-off for the caller that lock or
 * ONLINE.PRO names, and then releases the lock, or abandons it when the log-off failed. The two
 * start functions combine this with taking a lock: recovery comes before the node is used, and the
 * refreshing of the lease starts last. The remaining functions turn the outcome into text for the
 * sysop. The lock must already be claimed when recover_node runs, since it clears the node's
 * record.
 */
#include "bbshost/session/recovery.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "bbshost/sysop/notes.h"
#include "bbshost/sysop/shown.h"
#include "caller/nowhere.h"
#include "caller/wake.h"
#include "node/node_files.h"
#include "node/node_lock.h"
#include "node/online.h"

namespace bbshost
{

// The default of 60 gives a refresh every 15 seconds once it has gone through refresh_seconds.
double lease_seconds(const node_options &o)
{
    return o.lease.value_or(default_lease_seconds);
}

session_settings configured_session(const node_options &o)
{
    return o.session;
}

recovery recover_node(const node::node_run &c, const session_settings &s, int node)
{
    recovery r;
    r.node = node;
    // Works on a copy: c describes the node that is doing the recovering, while the file paths and
    // the log-off event must belong to the recovered one. The node number is set before files is
    // built from k.
    node::node_run k = c;
    k.node = static_cast<std::int16_t>(node);
    session_settings settings = s;
    // The claimed lock keeps what the caller's own log-off would have used;
    // a lock that does not say leaves it to the record.
    node::node_files files(k);
    // Only the details are read here, so the lease and time are passed as 0 and the verdict on
    // staleness is ignored.
    node::lock_details d = node::inspect_node(files.lock_folder(), node, 0, 0).details;
    if (d.state == node::caller_state::unknown || d.name.empty()) {
        // Reads at least as many records as the node's own number, so a node above the configured
        // count is still found: with 4 nodes and node 6, it asks for 6. Records are indexed from
        // 0, nodes from 1.
        auto on = node::read_online(files.online(), std::max<int>(c.nodes, node),
                                    [&](int n) { return files.activity(n); });
        if (node > static_cast<int>(on.size()) || !on[static_cast<size_t>(node - 1)].on)
            return r; // nobody on: the lock alone was left
        r.caller = on[static_cast<size_t>(node - 1)].name;
        set_caller_name(k, r.caller, true);
    } else {
        r.caller = d.name;
        // The fields have a fixed width. Clearing them first removes the rest of a longer name
        // copied from c, and a name that fills its field ends without a NUL.
        std::memset(k.user.user_name, 0, sizeof k.user.user_name);
        std::memset(k.user.user_alt_name, 0, sizeof k.user.user_alt_name);
        std::memcpy(k.user.user_name, d.name.data(),
                    std::min(d.name.size(), sizeof k.user.user_name));
        std::memcpy(k.user.user_alt_name, d.alias.data(),
                    std::min(d.alias.size(), sizeof k.user.user_alt_name));
        // An empty command leaves the configured log-off event in place; settings is a local copy,
        // so other nodes of the same sweep are not affected.
        if (!d.logoff.empty())
            settings.logoff = d.logoff;
    }
    if (d.state == node::caller_state::logged_off) {
        // Its log-off files are written: only the record is left to clear.
        node::clear_online_record(files.online(), node, std::max<int>(c.nodes, node));
        ::unlink(files.activity(node).c_str());
        return r;
    }

    // The caller is long gone: the log-off event prints to nowhere and finds
    // no keys, and leaves no trace in this node's files.
    int nowhere = caller::open_nowhere();
    if (nowhere < 0) {
        r.error = std::string("cannot open /dev/null: ") + std::strerror(errno);
        return r;
    }
    k.socket_fd = nowhere;
    k.telnet = false;
    k.trace_path.clear();
    k.caller_log_path.clear();
    k.local_screen_path.clear();
    node_session gone(k, settings, nowhere);
    // Marks the caller as gone before the event runs, as run_session does for a caller who hung
    // up.
    gone.hang_up();
    // When log_off returns false it has not cleared the record, so a later attempt still finds the
    // caller there.
    if (!gone.log_off())
        r.error =
            gone.last_run().error.empty() ? "it did not run to its end" : gone.last_run().error;
    ::close(nowhere);
    return r;
}

std::vector<recovery> recover_stale_nodes(const node::node_run &c, const session_settings &s,
                                          double lease)
{
    std::vector<recovery> done;
    std::string dir = node::node_files(c).lock_folder();
    if (dir.empty())
        return done;
    std::vector<int> nodes = node::locked_nodes(dir);
    if (nodes.empty())
        return done;
    // One reading of the time serves the whole sweep, however long the log-offs in between take.
    auto now = node::share_now(dir);
    if (!now)
        return done; // a folder we cannot write: no lock of ours either
    for (int n : nodes) {
        node::lease_info info = node::inspect_node(dir, n, lease, *now);
        if (!info.stale)
            continue;
        // The look above claims nothing, so the node may have changed hands since; only a
        // successful claim allows the log-off. The holder's details in info date from before the
        // claim.
        auto claim = node::take_stale(dir, n, lease, *now);
        if (!claim)
            continue; // another machine has it, or it came back to life
        recovery r = recover_node(c, s, n);
        r.lease_age = info.age;
        r.lease = lease;
        r.process_gone = info.this_machine;
        r.pid = info.pid;
        r.host = info.host;
        r.why = info.why_stale;
        // A node with nobody on also comes back without an error, so its leftover lock is released
        // too.
        if (r.error.empty())
            claim->release();
        else
            claim->abandon(); // the log-off is finished by the next one to look
        done.push_back(std::move(r));
    }
    return done;
}

} // namespace bbshost

namespace bbshost
{

// The sign of a hang-up in why takes precedence over a process that is gone, and that over a lease
// run out. For the last, an age of 135 s with a lease of 60 s reads "ran out 75 s ago"; fractions
// are dropped and the figure never goes below 0.
std::string describe(const recovery &r)
{
    std::string text = "node " + std::to_string(r.node) + ": ";
    text += r.caller.empty() ? "nobody on" : shown(r.caller, shown_to::sysop, 99);
    if (!r.why.empty())
        text += ", " + r.why + ": ";
    else if (r.process_gone)
        text += ", its session (process " + std::to_string(r.pid) + " on this machine) is gone: ";
    else
        text += ", its lease from " + shown(r.host, shown_to::sysop, 99) + " ran out " +
                std::to_string(static_cast<long>(std::max(0.0, r.lease_age - r.lease))) +
                " s ago: ";
    // An error is tested first, so a failed log-off is reported as such even when no caller's name
    // is known.
    text += !r.error.empty()   ? "the log-off event failed: " + r.error
            : r.caller.empty() ? "lock removed"
                               : "logged off";
    return text;
}

std::string lost_place(const node::node_lock &lock, double lease)
{
    // Looks at the lock afresh. The order of the tests matters: the process and host are used only
    // once the lock is known to be held and to be a file.
    node::lease_info now = lock.look(lease);
    std::string text = "node " + std::to_string(lock.node()) + " lost its place: ";
    if (!now.held)
        return text + "its lock was taken as stale and removed; the session ends without a "
                      "log-off of its own";
    if (!now.not_a_file.empty())
        return text + "its lock's name is " + now.not_a_file + " now; the session ends";
    std::string who = now.this_machine ? "process " + std::to_string(now.pid) + " on this machine"
                                       : "process " + std::to_string(now.pid) + " on " +
                                             shown(now.host, shown_to::sysop, 99);
    return text + who +
           " took the node as stale and logged its caller off; the session ends without a "
           "log-off of its own";
}

namespace
{

// The folder of the node locks, made when missing; empty, and why in
// error, when the system folder is on no drive.
std::string lock_folder_made(const node::node_run &c, std::string &error)
{
    std::string dir = node::node_files(c).lock_folder();
    if (dir.empty()) {
        error = "the system folder " + c.system_dir + " is on no drive";
        return dir;
    }
    std::error_code ignored;
    // A failure here does not stop the caller, which gets the path all the same; start_node
    // reports it when the lock cannot be made.
    std::filesystem::create_directories(dir, ignored);
    return dir;
}

} // namespace

std::optional<node::node_lock> start_lowest_node(node_options &o, const session_settings &s,
                                                 std::string &error)
{
    node::node_run &c = o.context;
    std::string dir = lock_folder_made(c, error);
    if (dir.empty())
        return std::nullopt;
    double lease = lease_seconds(o);
    // The callback logs off the caller of a stale node met on the way, before that node is used
    // for the new one.
    auto lock = node::take_lowest_node(dir, 1, c.nodes, lease,
                                       [&](int n) { note(describe(recover_node(c, s, n))); });
    if (!lock) {
        error = "every node is in use";
        return std::nullopt;
    }
    lock->set_details({}); // a recovered node's caller is gone from it
    // c refers to o.context, so this is how the caller of the function learns which node was
    // given.
    c.node = static_cast<std::int16_t>(lock->node());
    // A caller waiting at the menu hears at once that the node was lost.
    lock->on_lost([] { caller::wake_on_signal(); });
    // Started after on_lost, so that the handler is in place before the first refresh can find the
    // lock lost.
    lock->keep_alive(refresh_seconds(lease), lease);
    return lock;
}

std::optional<node::node_lock> start_node(const node_options &o, const session_settings &s,
                                          std::string &error)
{
    const node::node_run &c = o.context;
    std::string dir = lock_folder_made(c, error);
    if (dir.empty())
        return std::nullopt;
    double lease = lease_seconds(o);
    // The sweep comes before take_node because the wanted node may itself be stale; its old caller
    // is then logged off and the lock released for this session.
    for (const recovery &r : recover_stale_nodes(c, s, lease))
        note(describe(r));
    node::lease_info busy;
    auto lock = node::take_node(dir, c.node, lease, &busy);
    if (!lock) {
        // busy tells the cases apart: not held means that making the lock failed, and only then is
        // its errno used. A holder on another machine is named with the age of its lease, since
        // its process cannot be looked up from here.
        if (!busy.held)
            error = "cannot make the node's lock " + node::lock_path(dir, c.node) + ": " +
                    std::strerror(busy.error);
        else if (!busy.not_a_file.empty())
            error = "node " + std::to_string(c.node) + " cannot be taken: its lock's name " +
                    node::lock_path(dir, c.node) + " is " + busy.not_a_file +
                    ", not a lock; remove it (rm -r) or choose another node with --node";
        else if (busy.this_machine)
            error = "node " + std::to_string(c.node) + " is in use by process " +
                    std::to_string(busy.pid) + " on this machine; choose another node with --node";
        else
            error = "node " + std::to_string(c.node) + " is in use by process " +
                    std::to_string(busy.pid) + " on " + shown(busy.host, shown_to::sysop, 99) +
                    " (its lease refreshed " + std::to_string(static_cast<long>(busy.age)) +
                    " s ago); choose another node with --node";
        return std::nullopt;
    }
    // A caller waiting at the menu hears at once that the node was lost.
    lock->on_lost([] { caller::wake_on_signal(); });
    lock->keep_alive(refresh_seconds(lease), lease);
    return lock;
}

} // namespace bbshost
