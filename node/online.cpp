#include "node/online.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "node/shared_file.h"

namespace node
{

namespace
{

// The bytes of text up to its first NUL, at most size - 1 of them.
std::string_view field(std::string_view text, std::size_t size)
{
    text = text.substr(0, text.find('\0'));
    return text.substr(0, size - 1);
}

bool write_all_at(int fd, const char *bytes, std::size_t size, off_t offset)
{
    while (size > 0) {
        ssize_t n = ::pwrite(fd, bytes, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// A write lock on the whole file for as long as it lives, if it can be had
// within a few seconds: anyone who can read the file can hold a lock on it,
// and every log-on and log-off would wait on them. Then the sysop hears of
// it and the record is written all the same. A signal ends the wait.
class file_lock
{
  public:
    file_lock(int fd, const std::string &path) : fd_(fd)
    {
        struct flock l {
        };
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms());
        for (;;) {
            if (::fcntl(fd_, F_SETLK, &l) == 0) {
                held_ = true;
                return;
            }
            if (errno != EACCES && errno != EAGAIN && errno != EINTR)
                return; // no locks here (some network file systems)
            if (std::chrono::steady_clock::now() >= give_up || ::poll(nullptr, 0, 50) < 0)
                break;
        }
        struct flock who = l;
        std::string holder = ::fcntl(fd_, F_GETLK, &who) == 0 && who.l_type != F_UNLCK
                                 ? "process " + std::to_string(who.l_pid)
                                 : "another process";
        std::fprintf(stderr,
                     "bbshost: %s is locked by %s; its record written without the lock (only "
                     "two sessions growing the file at once could clash)\n",
                     path.c_str(), holder.c_str());
    }
    ~file_lock()
    {
        if (!held_)
            return;
        struct flock l {
        };
        l.l_type = F_UNLCK;
        l.l_whence = SEEK_SET;
        ::fcntl(fd_, F_SETLK, &l);
    }
    file_lock(const file_lock &) = delete;
    file_lock &operator=(const file_lock &) = delete;

  private:
    static int wait_ms() { return 3000; }
    int fd_;
    bool held_ = false;
};

bool put_record(const std::string &path, int node, int nodes, const std::string &record)
{
    if (node < 1)
        return false;
    // Shared with the other nodes' accounts: the umask decides. The record
    // is one pwrite at its own offset, so a reader sees the old or the new
    // one (other nodes write theirs at the same time: no rename here).
    int fd = node::open_regular(path, O_RDWR | O_CREAT);
    if (fd < 0)
        return false;
    bool ok;
    {
        // Without locks (some network file systems) the record is written
        // all the same; only two sessions growing the file at one moment
        // could then clash.
        file_lock lock(fd, path);
        struct stat st {
        };
        ok = ::fstat(fd, &st) == 0;
        off_t want = static_cast<off_t>(nodes > node ? nodes : node) *
                     static_cast<off_t>(online_record_size);
        if (ok && st.st_size < want) {
            // Empty records up to the node count; what is there stays.
            std::string zeros(static_cast<std::size_t>(want - st.st_size), '\0');
            ok = write_all_at(fd, zeros.data(), zeros.size(), st.st_size);
        }
        off_t at = static_cast<off_t>(node - 1) * static_cast<off_t>(online_record_size);
        ok = ok && write_all_at(fd, record.data(), record.size(), at);
    }
    return ::close(fd) == 0 && ok;
}

} // namespace

std::string online_record(std::string_view name, std::string_view info)
{
    std::string record(online_record_size, '\0');
    std::string_view n = field(name, online_name_size);
    std::string_view i = field(info, online_info_size);
    std::memcpy(record.data(), n.data(), n.size());
    std::memcpy(record.data() + online_name_size, i.data(), i.size());
    return record;
}

bool write_online_record(const std::string &path, int node, int nodes, std::string_view name,
                         std::string_view info)
{
    return put_record(path, node, nodes, online_record(name, info));
}

bool clear_online_record(const std::string &path, int node, int nodes)
{
    return put_record(path, node, nodes, std::string(online_record_size, '\0'));
}

bool write_activity(const std::string &path, std::string_view text)
{
    std::string record(activity_record_size, '\0');
    std::string_view t = field(text, activity_record_size);
    std::memcpy(record.data(), t.data(), t.size());
    return node::write_whole(path, record);
}

std::string read_activity(const std::string &path)
{
    std::string bytes = read_small_file(path, 64).value_or("");
    return bytes.substr(0, bytes.find('\0'));
}

std::vector<online_node> read_online(const std::string &path, int nodes,
                                     const std::function<std::string(int)> &activity_path)
{
    std::vector<online_node> list;
    if (nodes < 1)
        return list;
    std::string file =
        read_small_file(path, static_cast<std::size_t>(nodes) * online_record_size).value_or("");
    for (int n = 1; n <= nodes; ++n) {
        online_node entry;
        entry.node = n;
        std::size_t at = static_cast<std::size_t>(n - 1) * online_record_size;
        std::string record = at < file.size() ? file.substr(at, online_record_size) : "";
        record.resize(online_record_size, '\0');
        std::string_view r = record;
        entry.name = std::string(field(r.substr(0, online_name_size), online_name_size + 1));
        entry.info = std::string(field(r.substr(online_name_size), online_info_size + 1));
        // On when the name sorts after one blank, as joinsend decides it, so
        // that both lists agree.
        entry.on = std::strcmp(entry.name.c_str(), " ") > 0;
        if (entry.on)
            entry.activity = read_activity(activity_path(n));
        list.push_back(std::move(entry));
    }
    return list;
}

} // namespace node
