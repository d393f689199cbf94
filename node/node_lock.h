// Which node a live session holds, over a network share as well as on one
// disk. A node is held by its lock file NODE<n>.LCK in a shared folder (the
// system folder): created with O_EXCL, holding its owner's id, and kept
// fresh by its holder rewriting it, so that its time (set by the file
// server) is the node's lease. flock and fcntl locks are not used: network
// shares honour them unevenly and drop them silently.
//
// A lock is stale when its holder is known dead (same machine, process
// gone) or its lease ran out on the share's clock. A stale node is not
// taken by take(): its caller must be logged off first (take_stale claims
// it for that, once, however many machines try at the same moment).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace host
{

// What a lock file tells about its node.
struct lease_info {
    int node = 0;
    bool held = false;  // a lock file is there
    bool stale = false; // its holder is dead or its lease ran out
    double age = 0;     // seconds since its last refresh, on the share's clock
    std::string owner;  // the holder's id: "host pid ..."
    std::string host;   // the holder's machine
    long pid = 0;       // the holder's process there
    bool this_machine = false;
    int error = 0; // errno of a lock that could not be created for another reason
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
    // Rewrites the lock file so that the server sets its time anew. False
    // when the file is no longer ours (another machine took the node as
    // stale): the node is lost.
    bool refresh();
    // Removes the lock file if it is still ours.
    void release();
    // Refreshes the lease every `seconds` in a thread of its own that
    // touches nothing but the lock file, until release.
    void keep_alive(double seconds);
    // True once a refresh found the file taken over.
    bool lost() const { return state_ && state_->lost; }

    friend std::optional<node_lock> take_node(const std::string &dir, int node, double lease,
                                              lease_info *busy);
    friend std::optional<node_lock> take_stale(const std::string &dir, int node, double lease,
                                               double now);

  private:
    node_lock(std::string path, std::string owner, int node)
        : path_(std::move(path)), owner_(std::move(owner)), node_(node)
    {
    }
    void stop_keeper();

    std::string path_, owner_;
    int node_ = 0;
    struct flags {
        std::atomic<bool> stop{false}, lost{false};
    };
    std::thread keeper_;
    std::shared_ptr<flags> state_ = std::make_shared<flags>();
};

// The lock file of a node in dir.
std::string lock_path(const std::string &dir, int node);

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
std::optional<node_lock> take_stale(const std::string &dir, int node, double lease, double now);

// The lowest node of [first, last] that is free, taken; a stale one is
// claimed and handed to `recover` first (which logs its caller off), then
// kept. Nothing when every node is busy.
std::optional<node_lock> take_lowest_node(const std::string &dir, int first, int last, double lease,
                                          const std::function<void(int node)> &recover);

} // namespace host
