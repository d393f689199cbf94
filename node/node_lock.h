// Which node a live session holds, over a network share as well as on one
// disk. A node is held by its lock file NODE<n>.LCK in a shared folder (the
// system folder): created with O_EXCL, holding its owner's id, and kept
// fresh by its holder rewriting it, so that its time (set by the file
// server) is the node's lease. flock and fcntl locks are not used: network
// shares honour them unevenly and drop them silently.
//
// A holder on this machine (the same machine id, boot and pid namespace)
// is alive while its process is, stopped or not: the pid and the process's
// start time, so that a pid used again is not taken for it. A holder on
// another machine is alive while its lease is fresh on the share's clock.
// A stale node is not taken by take(): its caller must be logged off first
// (take_stale claims it for that, once, however many machines try at once).
//
// Beside the owner's id the lock keeps what a log-off of its caller needs
// (the caller's name and alias, the log-off command) and how far the
// caller got, so that whoever recovers the node logs off as the caller's
// own session would have, and finishes a log-off cut short.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace node
{

// Where the caller of a node is, as its lock tells it.
enum class caller_state {
    unknown,     // a lock that does not say (an older one, or no caller yet)
    on,          // logged on
    logging_off, // the log-off has begun: whoever finds it stale finishes it
    logged_off,  // the log-off files are written; the record may still be there
};

// What a log-off of the node's caller needs, kept in the lock.
struct lock_details {
    std::string name, alias;         // the user record's fields, CP437, up to 36 bytes
    std::vector<std::string> logoff; // the log-off command
    caller_state state = caller_state::unknown;
    // A door's claim: whose call it is. The holder is the package's process
    // of the call, not the short door run that took it.
    std::string package;    // "" for a session's lock
    int package_node = 0;   // the node as the package numbers it
    std::string connection; // the caller's connection (see door_call.h); "" not known
    double until = 0;       // when the call's time runs out, share clock; 0 not known
};

// What a lock file tells about its node.
struct lease_info {
    int node = 0;
    bool held = false;   // something has the lock's name
    bool stale = false;  // its holder is dead or its lease ran out
    double age = 0;      // seconds since its last refresh, on the share's clock
    std::string owner;   // the holder's id: "host pid ..."
    std::string host;    // the holder's machine's name
    std::string machine; // its machine id
    long pid = 0;        // the holder's process there
    bool this_machine = false;
    // Not a plain file (a folder, a FIFO, a symlink): nobody's lock, and
    // nothing takes the node until the sysop removes it. Says what it is.
    std::string not_a_file;
    lock_details details;
    std::string why_stale; // a door claim's: which sign of a hang-up it gave
    int error = 0;         // errno of a lock that could not be created for another reason
};

// What a lock's holder and its keeper thread share.
struct node_lock_flags {
    std::atomic<bool> stop{false}, lost{false};
    std::atomic<double> renewed{0}; // boot-clock seconds of the last refresh that held
    std::atomic<double> lease{0};
    std::mutex write; // the file's text, and who writes it
    std::string text;
    // The keeper sleeps until its next refresh or until told to stop.
    std::mutex sleep;
    std::condition_variable woken;
    std::function<void()> tell_lost; // called from the keeper once the node is lost
};

class node_lock
{
  public:
    node_lock() = default;
    node_lock(node_lock &&other) noexcept;
    node_lock &operator=(node_lock &&other) noexcept;
    node_lock(const node_lock &) = delete;
    node_lock &operator=(const node_lock &) = delete;
    ~node_lock() { release(); }

    bool held() const { return !path_.empty(); }
    int node() const { return node_; }
    // Rewrites the lock file so that the server sets its time anew; one
    // removed while the lease is surely fresh is made again. False when the
    // file is no longer ours (another machine took the node as stale, or
    // it went after the lease lapsed): the node is lost.
    bool refresh();
    // Removes the lock file if it is still ours.
    void release();
    // Leaves the lock file as it is, for whoever looks next: a log-off cut
    // short is finished by them.
    void abandon();
    // Refreshes the lease every `seconds` in a thread of its own that
    // touches nothing but the lock file, until release. `lease` is how long
    // the others wait before they take the node as stale.
    void keep_alive(double seconds, double lease);
    // What the keeper does when it finds the node lost, from its own thread
    // (a holder that waits for its caller wakes that wait): set before
    // keep_alive.
    void on_lost(std::function<void()> tell) { state_->tell_lost = std::move(tell); }
    // True once a refresh found the file taken over.
    bool lost() const { return state_ && state_->lost; }
    // Before a file of the node's is made or removed: cheap while the lease
    // was renewed within half a lease; else the lock is read again, and
    // false when it is no longer ours (lost() from then on).
    bool still_ours();
    // Writes what a log-off of the caller needs into the lock. False when
    // the lock is no longer ours.
    bool set_details(const lock_details &details);
    // The lock as it is now, for the sysop when it was lost.
    lease_info look(double lease) const;
    // Makes process `pid` (this machine's) the holder: a door run hands
    // its node to the package's process of the call. False when the lock
    // is no longer ours.
    bool hand_to(long pid, const lock_details &details);

    friend std::optional<node_lock> take_node(const std::string &dir, int node, double lease,
                                              lease_info *busy);
    friend std::optional<node_lock> take_stale(const std::string &dir, int node, double lease,
                                               double now, const std::string *owner);
    friend std::optional<node_lock> held_lock(const std::string &dir, int node,
                                              const std::string &owner);

  private:
    node_lock(std::string path, std::string owner, std::string text, int node);
    void stop_keeper();

    std::string path_, owner_;
    int node_ = 0;
    std::thread keeper_;
    std::shared_ptr<node_lock_flags> state_ = std::make_shared<node_lock_flags>();
};

// The lock file of a node in dir.
std::string lock_path(const std::string &dir, int node);
// The create a lock is made with: exclusive, never through a symlink, its
// text written whole, nothing left when it fails (errno says why).
// check-share tries it on a share.
bool create_lock_file(const std::string &path, const std::string &text);

// This machine's id as locks name it: JOIN_MACHINE_ID when set (two
// containers that share one machine id), else /etc/machine-id.
std::string machine_id();

// The share's clock now: the time the server gives a file written just now
// in dir. Nothing when dir cannot be written.
std::optional<double> share_now(const std::string &dir);

// The nodes that have a lock file in dir, from one listing (cheap on a
// share), in ascending order.
std::vector<int> locked_nodes(const std::string &dir);

// The state of one node's lock. `now` is share_now(dir), taken once for a
// sweep before the locks are looked at: a time read before a lease only
// makes it look younger, so no node is stale before its time. `lease` is
// how many seconds a lease lasts without a refresh.
lease_info inspect_node(const std::string &dir, int node, double lease, double now);

// Takes node `node`: nothing when a lock is there, live or stale; `busy`
// then says whose it is.
std::optional<node_lock> take_node(const std::string &dir, int node, double lease,
                                   lease_info *busy = nullptr);

// Claims a stale node so that its caller can be logged off: the stale lock
// is made ours in place, so the node is never free meanwhile. Of several
// machines trying at once exactly one gets it; the others, and a node that
// is not stale (any more), get nothing. `now` as for inspect_node.
// With `owner`, the node is claimed while that owner still holds it, stale
// or not: a door's next log-on at a node takes it from the call before.
std::optional<node_lock> take_stale(const std::string &dir, int node, double lease, double now,
                                    const std::string *owner = nullptr);

// The lock of `node` as held by `owner` (its first line), for a later run of
// the holder's call: nothing when another holds it now.
std::optional<node_lock> held_lock(const std::string &dir, int node, const std::string &owner);

// The lowest node of [first, last] that is free, taken; a stale one is
// claimed and handed to `recover` first (which logs its caller off), then
// kept. Nothing when every node is busy.
std::optional<node_lock> take_lowest_node(const std::string &dir, int first, int last, double lease,
                                          const std::function<void(int node)> &recover);

} // namespace node
