// bbshost status: the sysop's view of the BBS. Stale nodes are logged off
// first; then every node with its caller, where from, what the caller is
// doing and its lease, and the join files waiting for it, one listing of
// the join folder for all of them.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "bbshost/program/verbs.h"
#include "bbshost/session/recovery.h"
#include "bbshost/sysop/notes.h"
#include "bbshost/sysop/shown.h"
#include "joinfiles/joinfiles.h"
#include "node/dos_path.h"
#include "node/node_files.h"
#include "node/online.h"
#include "node/shared_file.h"

namespace bbshost
{

namespace
{

// One join file as it stood at the lstat in waiting_for. Both printers read it, and neither
// touches the disk again for it.
struct waiting_file {
    std::string name;
    long long size = 0;
    // Seconds since the file's mtime on the clock passed in as now. It can be negative, and
    // seconds() prints that as 0.0.
    double age = 0;
    bool stuck = false;                 // joinview selects it and never shows it
    // Set for each file that has a fault, not just for stuck ones; the printers show it only where
    // stuck is true.
    std::string why;                    // empty, unreadable, not a file
    std::vector<std::string> held_back; // the sender's other notices behind it
};

// Everything the status shows of one node. command_status fills one for each entry of the online
// list, and the text and JSON printers both work from the same vector.
struct node_view {
    node::online_node on;
    node::lease_info lease;
    std::vector<waiting_file> waiting;
};

// A join file name as the plug-ins build it, without the folder.
std::string join_name(const char *format, int sender, int recipient)
{
    char name[JOIN_NAME_SIZE];
    // The empty folder argument makes the result begin with the backslash of the format, so
    // skipping one character leaves the bare file name.
    std::snprintf(name, sizeof name, format, "", sender, recipient);
    return name + 1; // past the backslash
}

// Why joinview would select this file and show nothing: empty, a NUL first,
// or it cannot be read. Empty when it is fine.
std::string why_stuck(const std::string &path, const struct stat &st)
{
    // Tested before the read, so that a folder, a pipe or a device is never opened. The caller
    // used lstat, so a symbolic link also ends here.
    if (!S_ISREG(st.st_mode))
        return "not a plain file";
    if (st.st_size == 0)
        return "empty";
    auto first = node::read_small_file(path, 1);
    if (!first)
        return std::string("unreadable: ") + std::strerror(errno);
    // The file can change between the lstat and this read. Any length but one is reported, which
    // also keeps the index below in range.
    if (first->size() != 1)
        return "unreadable";
    return (*first)[0] == '\0' ? "no name (a NUL first)" : "";
}

std::set<std::string> list_folder(const std::string &dir)
{
    std::vector<std::string> names = node::folder_names(dir);
    return {names.begin(), names.end()};
}

// The order is a rule: the position here is the slot in an inbox array, and waiting_for takes the
// lowest filled slot as the file joinview picks first.
const char *const join_formats[3] = {JOINED_FORMAT, IN_MSG_FORMAT, LOGOFF_FORMAT};

// The join files of the folder by recipient, then sender: each sender's
// names in the order joinview looks at them ("" where there is none).
using inbox = std::map<int, std::array<std::string, 3>>;
std::map<int, inbox> inboxes(const std::set<std::string> &present)
{
    // A recipient without files gets no entry, and the kinds a sender has not left stay empty
    // strings.
    std::map<int, inbox> by_recipient;
    for (const std::string &name : present) {
        for (int kind = 0; kind < 3; ++kind) {
            int sender = 0, recipient = 0;
            // The pattern starts after the backslash because the listing holds bare names, so each
            // format must contain one.
            const char *pattern = std::strchr(join_formats[kind], '\\') + 1;
            // sscanf already returns 2 once both numbers are read, whatever follows them, and it
            // also takes signs and other digit counts. Building the name again from the two
            // numbers and comparing lets only exact join names through, which is why the printers
            // can write them without escaping.
            if (std::sscanf(name.c_str(), pattern, &sender, &recipient) == 2 &&
                join_name(join_formats[kind], sender, recipient) == name)
                by_recipient[recipient][sender][kind] = name;
        }
    }
    return by_recipient;
}

// The join files of one node's inbox, in the order joinview looks at them.
std::vector<waiting_file> waiting_for(int nodes, const std::string &dir, const inbox &files,
                                      double now)
{
    std::vector<waiting_file> list;
    for (auto &[sender, names] : files) {
        // Numbers outside 1 to nodes belong to no node of this BBS, so their files are left out of
        // the list.
        if (sender < 1 || sender > nodes)
            continue;
        // The list is shared by all senders. This index marks where the current sender's files
        // begin, even if the earlier kinds are missing or vanish before the lstat.
        size_t first = list.size();
        for (const std::string &name : names) {
            if (name.empty())
                continue;
            waiting_file w;
            w.name = name;
            std::string path = dir + "/" + name;
            struct stat st {
            };
            if (::lstat(path.c_str(), &st) != 0)
                continue; // gone since the listing
            w.size = st.st_size;
            w.age = now - (static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
            w.why = why_stuck(path, st);
            list.push_back(std::move(w));
        }
        // joinview shows one file per sender a run, the first of the order.
        if (list.size() > first && !list[first].why.empty()) {
            // Only a fault in the sender's first file blocks the rest. With three files of which
            // the first is empty, that one is stuck and held_back gets the other two names; if
            // only the second is empty, nothing is marked stuck yet.
            list[first].stuck = true;
            for (size_t i = first + 1; i < list.size(); ++i)
                list[first].held_back.push_back(list[i].name);
        }
    }
    return list;
}

// Gives a complete JSON string, quotes included. The text goes through shown first and is escaped
// afterwards, so the escapes fit the bytes really printed: a"b comes out as "a\"b".
std::string json_text(std::string_view text)
{
    std::string out = "\"";
    // The bytes are taken as unsigned, since a signed char of 0x80 or more would be negative and
    // fall into the control character branch.
    for (unsigned char c : shown(text, shown_to::sysop, std::string::npos)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// One decimal, never below zero: 12.34 gives 12.3 and -0.4 gives 0.0. A negative age arises when a
// file's time is ahead of the clock used.
std::string seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", s < 0 ? 0.0 : s);
    return text;
}

std::string lease_word(const node_view &v)
{
    if (!v.lease.held)
        return v.on.on ? "no lock" : "free";
    // Tested before stale, so something other than a lock in the lock's place is called blocked
    // whatever its age.
    if (!v.lease.not_a_file.empty())
        return "blocked";
    return v.lease.stale ? "stale" : "live";
}

void print_text(const std::vector<node_view> &views, const std::vector<recovery> &recovered,
                double lease, const std::string &locks)
{
    for (const recovery &r : recovered)
        std::printf("recovered %s\n", describe(r).c_str());
    std::printf("%d nodes, lease %.0f s\n\n", static_cast<int>(views.size()), lease);
    std::printf("node  caller                      from                    doing                 "
                "lease\n");
    // Padded while still CP437, one byte a column: a name with ë keeps
    // the columns after it in line on a UTF-8 terminal.
    auto column = [](std::string cp437, size_t width) {
        // A longer value is not cut; it pushes the rest of its line to the right.
        if (cp437.size() < width)
            cp437.append(width - cp437.size(), ' ');
        return shown(cp437, shown_to::sysop, std::string::npos);
    };
    for (const node_view &v : views) {
        std::string lease_text = lease_word(v);
        // The first match wins: a blocked node shows only the obstacle, and a lock with package
        // details names that call instead of the refresh time. A free node matches none and keeps
        // the single word.
        if (!v.lease.not_a_file.empty())
            lease_text += ": " + node::lock_path(locks, v.on.node) + " is " + v.lease.not_a_file +
                          ", not a lock; no caller gets node " + std::to_string(v.on.node) +
                          " until it is removed (rm -r it)";
        else if (!v.lease.details.package.empty())
            lease_text +=
                ", the call of " +
                shown(v.lease.details.package, shown_to::sysop, std::string::npos) + " node " +
                std::to_string(v.lease.details.package_node) +
                (v.lease.pid > 0 ? ", its process " + std::to_string(v.lease.pid)
                                 : std::string(", no process of its own")) +
                (v.lease.details.connection.empty() ? "" : ", " + v.lease.details.connection);
        else if (v.lease.held)
            lease_text += ", refreshed " + std::to_string(static_cast<long>(v.lease.age)) +
                          " s ago by " + shown(v.lease.host, shown_to::sysop, std::string::npos) +
                          " process " + std::to_string(v.lease.pid);
        else if (v.on.on)
            lease_text += " (a caller not run by bbshost session)";
        // The widths 27, 23 and 21, each with one blank after it, match the heading.
        std::printf("%4d  %s %s %s %s\n", v.on.node, column(v.on.on ? v.on.name : "-", 27).c_str(),
                    column(v.on.on ? v.on.info : "", 23).c_str(),
                    column(v.on.on ? v.on.activity : "", 21).c_str(), lease_text.c_str());
    }
    for (const node_view &v : views) {
        if (v.waiting.empty())
            continue;
        std::printf("\nwaiting for node %d:\n", v.on.node);
        for (const waiting_file &w : v.waiting) {
            std::printf("  %-14s %4lld bytes %8s s old", w.name.c_str(), w.size,
                        seconds(w.age).c_str());
            if (w.stuck) {
                std::printf("   STUCK (%s): never shown", w.why.c_str());
                if (!w.held_back.empty()) {
                    std::printf(", holds back");
                    for (const std::string &h : w.held_back)
                        std::printf(" %s", h.c_str());
                }
                std::printf(" until node %d's next log-on", v.on.node);
            }
            std::printf("\n");
        }
    }
}

void print_json(const std::vector<node_view> &views, const std::vector<recovery> &recovered,
                double lease)
{
    std::printf("{\"lease\": %.0f,\n \"recovered\": [", lease);
    for (size_t i = 0; i < recovered.size(); ++i) {
        const recovery &r = recovered[i];
        std::printf("%s{\"node\": %d, \"caller\": %s, \"lease_age\": %s, \"error\": %s}",
                    i ? ", " : "", r.node, json_text(r.caller).c_str(),
                    seconds(r.lease_age).c_str(), json_text(r.error).c_str());
    }
    std::printf("],\n \"nodes\": [\n");
    for (size_t i = 0; i < views.size(); ++i) {
        const node_view &v = views[i];
        std::printf("  {\"node\": %d, \"on\": %s, \"caller\": %s, \"from\": %s, \"doing\": %s, "
                    "\"lease\": \"%s\"",
                    v.on.node, v.on.on ? "true" : "false", json_text(v.on.name).c_str(),
                    json_text(v.on.info).c_str(), json_text(v.on.activity).c_str(),
                    lease_word(v).c_str());
        // A blocked node has blocked_by and a held one has lease_age and holder, never both. A
        // node without a lock has none of these keys, so readers must treat them as optional.
        if (!v.lease.not_a_file.empty())
            std::printf(", \"blocked_by\": \"%s\"", v.lease.not_a_file.c_str());
        else if (v.lease.held)
            std::printf(", \"lease_age\": %s, \"holder\": {\"host\": %s, \"pid\": %ld}",
                        seconds(v.lease.age).c_str(), json_text(v.lease.host).c_str(), v.lease.pid);
        std::printf(", \"waiting\": [");
        for (size_t j = 0; j < v.waiting.size(); ++j) {
            const waiting_file &w = v.waiting[j];
            std::printf("%s{\"file\": \"%s\", \"size\": %lld, \"age\": %s, \"stuck\": %s",
                        j ? ", " : "", w.name.c_str(), w.size, seconds(w.age).c_str(),
                        w.stuck ? "true" : "false");
            if (w.stuck) {
                std::printf(", \"why\": %s, \"holds_back\": [", json_text(w.why).c_str());
                for (size_t k = 0; k < w.held_back.size(); ++k)
                    std::printf("%s\"%s\"", k ? ", " : "", w.held_back[k].c_str());
                std::printf("]");
            }
            std::printf("}");
        }
        // JSON allows no comma after the last element: of three nodes, the first two get one.
        std::printf("]}%s\n", i + 1 < views.size() ? "," : "");
    }
    std::printf(" ]}\n");
}

} // namespace

// Not a pure query: it logs stale nodes off before it looks. It returns 2 for bad options or
// settings and 0 otherwise, even if nodes are blocked or a recovery carries an error, so scripts
// must read the output.
int command_status(const std::vector<std::string> &args)
{
    node_options o;
    session_settings s;
    try {
        o = parse_options(args, 2, verb_status);
        complete_node_options(o);
        s = configured_session(o);
    } catch (const usage_error &e) {
        complain("bbshost status", e.message);
        return 2;
    }
    notes_to("bbshost status", o);
    bool json = o.json;
    const node::node_run &c = o.context;
    double lease = lease_seconds(o);
    // Must come before the lock and online reads below, or the table would still show the callers
    // just logged off.
    std::vector<recovery> recovered = recover_stale_nodes(c, s, lease);
    for (const recovery &r : recovered)
        log_note(describe(r));

    node::node_files files(c);
    std::string locks = files.lock_folder();
    // One time serves both the lease checks and the file ages. It comes from the share, where
    // those times are kept, and the local clock steps in only when the share gives none.
    double now = node::share_now(locks).value_or(static_cast<double>(::time(nullptr)));
    std::string join = files.folder(s.join_dir);
    std::map<int, inbox> waiting = inboxes(list_folder(join));

    std::vector<node_view> views;
    for (node::online_node &on :
         node::read_online(files.online(), c.nodes, [&](int n) { return files.activity(n); })) {
        node_view v;
        v.lease = node::inspect_node(locks, on.node, lease, now);
        // Within this statement files is the map entry and hides the node_files object. A node
        // without an entry keeps an empty waiting list.
        if (auto files = waiting.find(on.node); files != waiting.end())
            v.waiting = waiting_for(c.nodes, join, files->second, now);
        // Moved last, after the node number has served both lookups above.
        v.on = std::move(on);
        views.push_back(std::move(v));
    }
    if (json)
        print_json(views, recovered, lease);
    else
        print_text(views, recovered, lease, locks);
    return 0;
}

} // namespace bbshost
