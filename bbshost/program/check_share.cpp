// bbshost check-share DIR: a preflight for a join or system folder on a
// network share. Reads the folder's mount from /proc/mounts, tries on the
// folder itself what the nodes rely on, and says what to change and how
// long another machine may take to see a new notice.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "bbshost/program/verbs.h"
#include "bbshost/sysop/notes.h"
#include "node/dos_path.h"
#include "node/node_lock.h"
#include "node/shared_file.h"

namespace fs = std::filesystem;

namespace bbshost
{

namespace
{

// One line of /proc/mounts taken apart. mount_of fills it, command_check_share prints it, and the
// judge functions read its options through number() and has(), so a flag without a value, such as
// nocto, still counts as present.
struct mount_entry {
    std::string source, point, type;
    std::map<std::string, std::string> options; // a flag has an empty value
};

// /proc/mounts writes blanks and the like as \040 (octal).
std::string unoctal(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Needs three characters after the backslash. In "\040" i is 0 and i + 3 is the last
        // index, so it is decoded (octal 040 is 32, a blank); a shorter tail is copied as it
        // stands.
        if (text[i] == '\\' && i + 3 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The mount that holds path: the longest mount point above it (the last
// one mounted wins a tie).
std::optional<mount_entry> mount_of(const std::string &path)
{
    std::ifstream in("/proc/mounts");
    std::string line;
    std::optional<mount_entry> best;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        mount_entry m;
        std::string options;
        // A line with fewer than four words is passed over; whatever follows the options is not
        // read.
        if (!(words >> m.source >> m.point >> m.type >> options))
            continue;
        m.source = unoctal(m.source);
        m.point = unoctal(m.point);
        // The character after the prefix must be a slash, or a mount at /mnt/a would claim
        // /mnt/ab. The root is tested apart, since after "/" the path goes straight on with a
        // name.
        bool inside = path == m.point || m.point == "/" ||
                      (path.rfind(m.point, 0) == 0 && path[m.point.size()] == '/');
        // Just a strictly longer earlier match is kept, so at equal length the later line replaces
        // it. For /srv/join/x, /srv beats / and /srv/join beats both.
        if (!inside || (best && best->point.size() > m.point.size()))
            continue;
        std::istringstream parts(options);
        std::string part;
        while (std::getline(parts, part, ',')) {
            size_t eq = part.find('=');
            // "rw,acdirmax=30" gives "rw" with an empty value and "acdirmax" with "30". Without an
            // equals sign eq is npos, and substr(0, eq) then takes the whole part.
            m.options[part.substr(0, eq)] = eq == std::string::npos ? "" : part.substr(eq + 1);
        }
        best = std::move(m);
    }
    return best;
}

// Gathered while the mount is judged and printed at the end of command_check_share. An entry in
// changes makes the exit code 1; notes do not affect it.
struct advice {
    std::vector<std::string> changes; // must change
    std::vector<std::string> notes;
    // Raised with std::max, so several caches give the longest single wait, not their sum.
    double delay = 0;       // seconds before another machine's node sees a new notice, at most
    double name_delay = -1; // the same for a program that only tests the name; -1: as delay
};

// Gives fallback both when key is absent and when it has no value. Text that is not a number comes
// back as 0, as atof does.
double number(const mount_entry &m, const char *key, double fallback)
{
    auto i = m.options.find(key);
    return i == m.options.end() || i->second.empty() ? fallback : std::atof(i->second.c_str());
}

bool has(const mount_entry &m, const char *key)
{
    return m.options.count(key) != 0;
}

// Keeps two waits apart: delay for the nodes, which open the folder, and name_delay for programs
// that test a name. A mount that shows no cache options is taken as lookupcache=all with 60 s,
// which asks for a change and leaves delay at 0 and name_delay at 60.
void judge_nfs(const mount_entry &m, advice &a)
{
    // /proc/mounts shows actimeo as the four ac* values, noac as those at 0
    // too, and lookupcache=positive as "pos".
    std::string lookup = has(m, "lookupcache") ? m.options.at("lookupcache") : "all";
    double acdirmax = number(m, "acdirmax", 60);
    // actimeo, when present, overrides the separate value for folders, as it does for files in the
    // next statement.
    if (has(m, "actimeo"))
        acdirmax = number(m, "actimeo", 60);
    double acregmax = has(m, "actimeo") ? number(m, "actimeo", 60) : number(m, "acregmax", 60);
    std::string dirmax = std::to_string(static_cast<int>(acdirmax));
    // The nodes open the folder in every run, and opening it makes the
    // client ask the server whether it changed (close-to-open): a new
    // notice is seen at once, whatever the lookup cache holds. A program
    // that only tests a name meets the negative lookup cache: a name looked
    // up before it was written stays "missing" until the folder's
    // attributes time out, unless acdirmax is 0 (asked at every use).
    if ((lookup == "all" || lookup.empty()) && acdirmax > 0) {
        a.changes.push_back("lookupcache=all: a program that only tests a name (not the nodes: "
                            "they list the folder in every run) may not see a new notice for up "
                            "to acdirmax, " +
                            dirmax + " s; mount with lookupcache=positive (or none)");
        a.name_delay = acdirmax;
    } else if (lookup == "pos" || lookup == "positive") {
        a.notes.push_back("lookupcache=positive: a new notice is seen at once; a removed one may "
                          "still be found by name up to the attribute cache time after (the "
                          "nodes find it gone when they open it)");
    } else if (lookup == "none") {
        a.notes.push_back("lookupcache=none: every existence test asks the server");
    } else {
        a.notes.push_back("lookupcache=all with acdirmax 0: the folder is asked at every "
                          "lookup, so a new notice is seen at once");
    }
    // Without close-to-open, opening the folder no longer makes the client ask the server, so the
    // nodes' own wait grows too: acdirmax=30 gives a delay of 30 s.
    if (has(m, "nocto")) {
        a.changes.push_back("nocto: another machine may read a notice's old bytes and the nodes' "
                            "listing may be " +
                            dirmax + " s old; remove nocto");
        a.delay = std::max(a.delay, acdirmax);
    }
    if (has(m, "soft") || has(m, "softerr"))
        a.changes.push_back("soft: a slow server makes writes fail half-done; mount hard");
    if (has(m, "local_lock") && m.options.at("local_lock") != "none")
        a.notes.push_back("local_lock=" + m.options.at("local_lock") +
                          ": locks stay on this machine (the node lock does not rely on them)");
    a.notes.push_back("attribute cache up to " + std::to_string(static_cast<int>(acregmax)) +
                      " s (acregmax/actimeo): a node's lease time is read through it");
}

// Both cache times count as 1 s when the mount does not show them, so a mount with neither actimeo
// nor closetimeo gets two changes and a delay of 1.
void judge_cifs(const mount_entry &m, advice &a)
{
    double actimeo = number(m, "actimeo", 1);
    if (actimeo > 0) {
        a.changes.push_back("actimeo=" + std::to_string(static_cast<int>(actimeo)) +
                            ": names and sizes are cached that long; mount with actimeo=0");
        a.delay = std::max(a.delay, actimeo);
    }
    // Three cases: closetimeo=5 gives 5, a missing option gives 1, and the bare word without a
    // value gives 0, which asks for no change.
    double closetimeo = number(m, "closetimeo", has(m, "closetimeo") ? 0 : 1);
    if (closetimeo > 0) {
        a.changes.push_back("closetimeo=" + std::to_string(static_cast<int>(closetimeo)) +
                            " (or not given): a closed notice's handle is kept open, so another "
                            "machine's delete is refused meanwhile; mount with closetimeo=0");
        a.delay = std::max(a.delay, closetimeo);
    }
    std::string cache = has(m, "cache") ? m.options.at("cache") : "strict";
    if (cache != "strict" && cache != "none")
        a.changes.push_back("cache=" + cache +
                            ": writes may reach the server late; mount with "
                            "cache=strict");
    std::string vers = has(m, "vers") ? m.options.at("vers") : "";
    // A prefix test: 3, 3.0 and 3.1.1 pass and 2.1 is reported. A mount that shows no vers is not
    // judged.
    if (!vers.empty() && vers.rfind("3", 0) != 0)
        a.changes.push_back("vers=" + vers + ": use SMB 3 (vers=3.1.1)");
    a.notes.push_back("on the server: oplocks = no (or a share of its own with that) for the "
                      "join folder, and keep indexers and virus scanners out of it");
}

// One try on the folder itself; the text says what was found.
struct probe {
    // False puts FAIL before the text and makes the command return 1.
    bool ok;
    std::string text;
};

// Creates the same name twice. The first create must succeed and the second must fail with EEXIST;
// any other error fails the probe too, since it does not show that the name was refused for being
// taken.
probe try_exclusive(const std::string &dir)
{
    // Tried the way a node's lock is made.
    std::string path = node::private_path(dir);
    if (!node::create_lock_file(path, "check-share"))
        return {false, std::string("cannot create a file: ") + std::strerror(errno)};
    bool second = node::create_lock_file(path, "check-share");
    // Kept at once, because the unlink that follows may overwrite errno.
    int error = errno;
    ::unlink(path.c_str());
    if (second)
        return {false, "O_EXCL: a second exclusive create succeeded: node locks are not safe "
                       "on this folder"};
    return {error == EEXIST, error == EEXIST ? "O_EXCL: honoured (node locks work)"
                                             : std::string("O_EXCL: the second create failed "
                                                           "with ") +
                                                   std::strerror(error)};
}

// Asks two separate questions about one file: whether the listing gives its name back exactly,
// which decides the result, and whether the lower-case spelling finds it, which changes just the
// text.
probe try_case(const std::string &dir)
{
    // The suffix guarantees capitals, so lower differs from name whatever private_path returns.
    // Without it the lookup in lower case could find the file on a case-sensitive folder as well.
    std::string path = node::private_path(dir) + "-CASE";
    std::string name = path.substr(path.find_last_of('/') + 1);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0)
        return {false, std::string("cannot create a file: ") + std::strerror(errno)};
    ::close(fd);
    std::string lower = name;
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool folded = ::access((dir + "/" + lower).c_str(), F_OK) == 0;
    bool kept = false;
    // The listing is compared because access() on a folder that ignores case would succeed even if
    // the name had been stored in another spelling.
    for (const std::string &listed : node::folder_names(dir))
        kept |= listed == name;
    ::unlink(path.c_str());
    if (!kept)
        return {false, "case: the upper-case name was not kept; the nodes need names kept as "
                       "written"};
    return {true, folded ? "case: names are kept, looked up without regard to case (as DOS)"
                         : "case: names are kept and case-sensitive (files are made in upper "
                           "case, so nodes agree)"};
}

// Removes a file while its descriptor is still open. A refusal fails the probe, and so does a
// delete that leaves the name visible; to pass, the name must be gone before close.
probe try_delete_while_open(const std::string &dir)
{
    std::string path = node::private_path(dir);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0)
        return {false, std::string("cannot create a file: ") + std::strerror(errno)};
    bool removed = ::unlink(path.c_str()) == 0;
    // access, close and the second unlink can each change errno, so the reason for a refusal is
    // saved first. That second unlink clears the file away when the first was refused.
    int error = errno;
    // Has to be asked before close: a delete that waits for the last handle would be complete
    // afterwards, and the two outcomes would look the same.
    bool gone = ::access(path.c_str(), F_OK) != 0;
    ::close(fd);
    ::unlink(path.c_str());
    if (!removed)
        return {false, std::string("delete while open: refused (") + std::strerror(error) +
                           "): a notice held open elsewhere cannot be removed and is shown again"};
    return {gone, gone ? "delete while open: allowed, the name is gone at once"
                       : "delete while open: allowed, but the name stays until the file is "
                         "closed"};
}

// Fails only when share_now gives nothing; a large difference is reported but still passes. The
// sign is plus when the share is ahead: 1000.0 there against 997.5 here prints +2.5.
probe try_clock(const std::string &dir)
{
    std::optional<double> server = node::share_now(dir);
    if (!server)
        return {false,
                std::string("clock: no file can be made and looked at: ") + std::strerror(errno)};
    double here =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    char text[160];
    std::snprintf(text, sizeof text,
                  "clock: the share's time is %+.1f s from this machine's (leases use the "
                  "share's)",
                  *server - here);
    return {true, text};
}

} // namespace

// Resolves the folder, judges its mount, runs the probes, then prints notes before changes.
// Returns 2 for bad arguments or no such folder, 1 when something must change or a probe failed,
// else 0.
int command_check_share(const std::vector<std::string> &args)
{
    if (args.size() != 3) {
        std::fputs("usage: bbshost check-share DIR\n", stderr);
        return 2;
    }
    std::error_code ec;
    // mount_of compares plain text, so the path must be absolute with links resolved: a link
    // /srv/join that leads to /mnt/share/join has to be judged by the mount at /mnt/share.
    fs::path dir = fs::canonical(args[2], ec);
    if (ec || !fs::is_directory(dir, ec)) {
        complain("bbshost check-share", args[2] + " is not a folder");
        return 2;
    }
    auto m = mount_of(dir.string());
    advice a;
    std::printf("folder  %s\n", dir.c_str());
    // When no mount is found the advice stays empty and the delay 0, but the probes still run and
    // can fail the check.
    if (m) {
        std::string options;
        for (auto &[k, v] : m->options)
            options += (options.empty() ? "" : ",") + k + (v.empty() ? "" : "=" + v);
        std::printf("mount   %s on %s, type %s\n        %s\n", m->source.c_str(), m->point.c_str(),
                    m->type.c_str(), options.c_str());
        const std::string &t = m->type;
        if (t == "nfs" || t == "nfs4")
            judge_nfs(*m, a);
        else if (t == "cifs" || t == "smb3")
            judge_cifs(*m, a);
        else if (t.rfind("fuse", 0) == 0)
            a.notes.push_back("a FUSE client (" + t +
                              "): its cache times are the daemon's and "
                              "do not show here; a new notice may stay unseen for its "
                              "negative_timeout/entry_timeout (smbnetfs: about 1 s)");
        else
            a.notes.push_back("a local file system: only nodes on this machine share it; "
                              "nothing to change");
        // Matches types such as fuse.sshfs too. The options show no cache time here, so 1 s is
        // assumed.
        if (t.rfind("fuse", 0) == 0)
            a.delay = std::max(a.delay, 1.0);
    } else {
        std::printf("mount   not found in /proc/mounts\n");
    }

    std::printf("\ntries on the folder:\n");
    bool failed = false;
    // A braced list is evaluated from left to right, so the four probes run in this order, and
    // they have finished before the first result is printed.
    for (probe p :
         {try_exclusive(dir), try_case(dir), try_delete_while_open(dir), try_clock(dir)}) {
        std::printf("  %s %s\n", p.ok ? "ok  " : "FAIL", p.text.c_str());
        failed |= !p.ok;
    }
    if (!a.notes.empty()) {
        std::printf("\nnotes:\n");
        for (auto &n : a.notes)
            std::printf("  %s\n", n.c_str());
    }
    if (!a.changes.empty()) {
        std::printf("\nchange:\n");
        for (auto &c : a.changes)
            std::printf("  %s\n", c.c_str());
    }
    std::printf("\nanother machine sees a new notice after at most %.0f s\n", a.delay);
    // name_delay starts at -1, so this line stays out unless judge_nfs set it. With acdirmax 60
    // the line above says 0 s and this one 60 s; with nocto as well both are 60 and this one is
    // dropped.
    if (a.name_delay > a.delay)
        std::printf("a program that only tests the name, after at most %.0f s\n", a.name_delay);
    if (a.changes.empty() && !failed)
        std::printf("nothing to change\n");
    return a.changes.empty() && !failed ? 0 : 1;
}

} // namespace bbshost
