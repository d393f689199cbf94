// Join files for one node arriving while its caller waits at the menu, so
// that joinview can show them then instead of at the caller's next key. A
// local folder is watched by inotify (no wake until something comes); on a
// network share, which tells a watcher nothing of another machine's files,
// the folder is listed every poll interval instead.
#pragma once

#include <set>
#include <string>

namespace bbshost
{

class join_watch
{
  public:
    // How often a share is listed: about the time another machine's new
    // file takes to show on a share mounted as the guide says (check-share
    // tells it for a mount); listing it more often would show nothing more.
    static constexpr int share_poll_ms = 1000;

    join_watch(std::string folder, int node);
    ~join_watch();
    join_watch(const join_watch &) = delete;
    join_watch &operator=(const join_watch &) = delete;

    // The descriptor to poll beside the caller's input (-1: none), and the
    // longest wait before arrived() must be asked (-1: no limit).
    int fd() const { return fd_; }
    int wait_ms() const;
    // True when a join file for this node has come since the last look
    // and is there now (joinview has not taken it yet).
    bool arrived();
    // What is there now counts as seen: the caller is about to see it.
    void seen();

  private:
    bool for_this_node(const std::string &name) const;
    std::set<std::string> listing() const;

    std::string folder_;
    int node_;
    int fd_ = -1;
    bool polled_ = false; // a share, or inotify could not watch the folder
    std::set<std::string> known_;
};

} // namespace bbshost
