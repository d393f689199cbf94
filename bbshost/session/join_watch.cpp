#include "bbshost/session/join_watch.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "joinfiles/joinfiles.h"
#include "node/shared_file.h"

namespace bbshost
{

namespace
{

// A plug-in's file appears whole under its name (a link to, or a rename
// of, a private file written first); another package's may be written in
// place and closed.
constexpr uint32_t arrivals = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE;

// There, and not the empty file a writer in place has only just made
// (its close comes as an event of its own).
bool whole(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

} // namespace

join_watch::join_watch(std::string folder, int node) : folder_(std::move(folder)), node_(node)
{
    polled_ = node::on_network_share(folder_);
    if (!polled_) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder_.c_str(), arrivals | IN_ONLYDIR) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
        polled_ = fd_ < 0; // out of watches: a local folder is listed as a share is
    }
    if (polled_)
        known_ = listing();
}

join_watch::~join_watch()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int join_watch::wait_ms() const
{
    return polled_ ? share_poll_ms : -1;
}

// The recipient of a join file is the second number of its name, in each
// of the three formats the plug-ins write.
bool join_watch::for_this_node(const std::string &name) const
{
    for (const char *format : {JOINED_FORMAT, IN_MSG_FORMAT, LOGOFF_FORMAT}) {
        std::string pattern = std::strstr(format, "\\") + 1; // the name, without the folder
        pattern += "%n";
        int sender = 0, recipient = 0, used = -1;
        if (std::sscanf(name.c_str(), pattern.c_str(), &sender, &recipient, &used) == 2 &&
            used == static_cast<int>(name.size()) && recipient == node_)
            return true;
    }
    return false;
}

std::set<std::string> join_watch::listing() const
{
    std::set<std::string> names;
    DIR *d = ::opendir(folder_.c_str());
    if (!d)
        return names;
    while (dirent *e = ::readdir(d))
        if (for_this_node(e->d_name))
            names.insert(e->d_name);
    ::closedir(d);
    return names;
}

bool join_watch::arrived()
{
    if (polled_) {
        std::set<std::string> now = listing();
        bool news = false;
        for (const std::string &name : now)
            news = news || !known_.count(name);
        known_ = std::move(now);
        return news;
    }
    bool news = false;
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            // An overflow lost names: the folder itself says what is there.
            if (e->mask & IN_Q_OVERFLOW)
                news = news || !listing().empty();
            else if (e->len > 0 && for_this_node(e->name))
                news = news || whole(folder_ + "/" + e->name);
        }
    }
    return news;
}

void join_watch::seen()
{
    if (polled_) {
        known_ = listing();
        return;
    }
    char buffer[4096];
    while (::read(fd_, buffer, sizeof buffer) > 0) {
    }
}

} // namespace bbshost
