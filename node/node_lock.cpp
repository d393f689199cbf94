// Node locks as files on the share: O_EXCL creation and rewrites, the only
// operations that SMB and NFS clients both carry out on the server itself.
#include "node/node_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "node/dos_path.h"
#include "node/shared_file.h"

namespace host
{

namespace
{

std::string read_line_of(const char *path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string nonce()
{
    static std::mt19937_64 random{std::random_device{}() ^ static_cast<unsigned long>(::getpid())};
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random()));
    return text;
}

// This machine as an owner id tells it: host name, boot and pid namespace,
// so that a process number is only judged on the machine it belongs to.
struct machine {
    std::string host, boot, pidns;
};

const machine &this_machine()
{
    static const machine m = [] {
        machine m;
        char name[256] = "";
        ::gethostname(name, sizeof name - 1);
        m.host = *name ? name : "unknown";
        m.boot = read_line_of("/proc/sys/kernel/random/boot_id");
        char link[64] = "";
        ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
        m.pidns = n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
        for (std::string *s : {&m.host, &m.boot, &m.pidns})
            for (char &c : *s)
                if (c == ' ' || c == '\n')
                    c = '_';
        return m;
    }();
    return m;
}

std::string new_owner()
{
    const machine &m = this_machine();
    return m.host + " " + std::to_string(::getpid()) + " " + m.boot + " " + m.pidns + " " +
           nonce() + "\n";
}

// The whole of a small file, refusing a symlink or anything but a regular
// file; nothing when it cannot be read.
std::optional<std::string> read_small(const std::string &path)
{
    int fd = node::open_regular(path, O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    char buffer[512];
    ssize_t n;
    while ((n = ::pread(fd, buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n < 0)
        return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

// Writes text over the start of the file, in one write.
bool rewrite_at_start(int fd, const std::string &text)
{
    ssize_t n;
    while ((n = ::pwrite(fd, text.data(), text.size(), 0)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(text.size());
}

// Creates path with O_EXCL holding text. errno tells why not.
bool create_exclusive(const std::string &path, const std::string &text)
{
    int fd = node::open_regular(path, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0)
        return false;
    bool ok = rewrite_at_start(fd, text);
    int saved = errno;
    if (::close(fd) != 0 || !ok) {
        ::unlink(path.c_str());
        errno = ok ? errno : saved;
        return false;
    }
    return true;
}

double mtime_of(const struct stat &st)
{
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

lease_info inspect_file(const std::string &path, double lease, double now)
{
    lease_info info;
    struct stat st {
    };
    if (::lstat(path.c_str(), &st) != 0)
        return info;
    info.held = true;
    info.age = now - mtime_of(st);
    std::string text = read_small(path).value_or("");
    info.owner = text.substr(0, text.find('\n'));
    std::istringstream words(info.owner);
    std::string pid, boot, pidns;
    words >> info.host >> pid >> boot >> pidns;
    info.pid = std::atol(pid.c_str());
    const machine &m = this_machine();
    info.this_machine = info.host == m.host && boot == m.boot && pidns == m.pidns;
    // The lease decides; a holder on this machine is also asked directly,
    // so that a node killed here is free at once. An empty file is one being
    // written: its lease alone decides.
    bool dead = info.this_machine && info.pid > 0 && ::kill(static_cast<pid_t>(info.pid), 0) != 0 &&
                errno == ESRCH;
    info.stale = dead || info.age > lease;
    return info;
}

double now_or_local(const std::string &dir)
{
    if (auto now = share_now(dir))
        return *now;
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Puts a file renamed away by mistake back, never over one taken since.
void rename_back(const std::string &from, const std::string &to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    if (errno == EINVAL || errno == ENOSYS) // a file system without it
        ::rename(from.c_str(), to.c_str());
    else
        ::unlink(from.c_str());
}

// The breaker's file NODE<n>.BRK: whoever creates it may rewrite a stale
// lock of that node. A breaker that died holding it is judged as a lock.
bool take_breaker(const std::string &path, const std::string &owner, double lease, double now)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (create_exclusive(path, owner))
            return true;
        if (errno != EEXIST)
            return false;
        lease_info b = inspect_file(path, lease, now);
        if (!b.stale)
            return false;
        // Moved aside first, so that of two machines that found it stale only
        // one removes it, and never a breaker's file made since.
        std::string aside = node::private_path(path.substr(0, path.find_last_of('/')));
        if (::rename(path.c_str(), aside.c_str()) != 0)
            continue;
        std::string text = read_small(aside).value_or("");
        if (text.substr(0, text.find('\n')) == b.owner)
            ::unlink(aside.c_str());
        else
            rename_back(aside, path);
    }
    return false;
}

} // namespace

std::string lock_path(const std::string &dir, int node)
{
    return dir + "/NODE" + std::to_string(node) + ".LCK";
}

std::optional<double> share_now(const std::string &dir)
{
    std::string probe = node::private_path(dir);
    if (!create_exclusive(probe, "t"))
        return std::nullopt;
    struct stat st {
    };
    bool ok = ::stat(probe.c_str(), &st) == 0;
    ::unlink(probe.c_str());
    if (!ok)
        return std::nullopt;
    return mtime_of(st);
}

std::vector<int> locked_nodes(const std::string &dir)
{
    std::vector<int> nodes;
    for (const std::string &name : node::folder_names(dir)) {
        int node = 0, used = 0;
        if (std::sscanf(name.c_str(), "NODE%d.LCK%n", &node, &used) == 1 && name[used] == '\0' &&
            node > 0 && name[4] != '0' && lock_path(dir, node) == dir + "/" + name)
            nodes.push_back(node);
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

lease_info inspect_node(const std::string &dir, int node, double lease, double now)
{
    lease_info info = inspect_file(lock_path(dir, node), lease, now);
    info.node = node;
    return info;
}

node_lock::node_lock(node_lock &&other) noexcept
    : path_(std::move(other.path_)), owner_(std::move(other.owner_)), node_(other.node_),
      keeper_(std::move(other.keeper_)), state_(std::move(other.state_))
{
    other.path_.clear();
}

node_lock &node_lock::operator=(node_lock &&other) noexcept
{
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        owner_ = std::move(other.owner_);
        node_ = other.node_;
        keeper_ = std::move(other.keeper_);
        state_ = std::move(other.state_);
        other.path_.clear();
    }
    return *this;
}

namespace
{

bool refresh_file(const std::string &path, const std::string &owner)
{
    int fd = node::open_regular(path, O_RDWR);
    // Gone, or something else has its name: taken as stale. Anything else
    // may pass.
    if (fd < 0)
        return errno != ENOENT && errno != EISDIR && errno != ELOOP;
    char buffer[512];
    ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    bool ours = n < 0 || std::string(buffer, static_cast<size_t>(n > 0 ? n : 0)) == owner;
    // The same bytes again: the write makes the server set the file's time.
    if (ours && n >= 0)
        rewrite_at_start(fd, owner);
    ::close(fd);
    return ours;
}

} // namespace

bool node_lock::refresh()
{
    if (path_.empty())
        return false;
    bool ours = refresh_file(path_, owner_);
    if (!ours)
        state_->lost = true;
    return ours;
}

void node_lock::keep_alive(double seconds)
{
    stop_keeper();
    state_->stop = false;
    // Copies, so the thread shares nothing with the rest of the process but
    // the two flags.
    keeper_ = std::thread([path = path_, owner = owner_, state = state_, seconds] {
        auto step = std::chrono::milliseconds(50);
        auto next = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        while (!state->stop) {
            std::this_thread::sleep_for(step);
            if (std::chrono::steady_clock::now() < next)
                continue;
            if (!refresh_file(path, owner)) {
                state->lost = true;
                return;
            }
            next += std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        }
    });
}

void node_lock::stop_keeper()
{
    if (keeper_.joinable()) {
        state_->stop = true;
        keeper_.join();
    }
}

void node_lock::release()
{
    stop_keeper();
    if (path_.empty())
        return;
    std::string text = read_small(path_).value_or("");
    if (text == owner_)
        ::unlink(path_.c_str());
    path_.clear();
}

std::optional<node_lock> take_node(const std::string &dir, int node, double lease, lease_info *busy)
{
    std::string path = lock_path(dir, node);
    std::string owner = new_owner();
    if (create_exclusive(path, owner))
        return node_lock(path, owner, node);
    int error = errno;
    if (busy) {
        *busy = error == EEXIST ? inspect_node(dir, node, lease, now_or_local(dir)) : lease_info{};
        busy->node = node;
        busy->error = error;
    }
    return std::nullopt;
}

std::optional<node_lock> take_stale(const std::string &dir, int node, double lease, double now)
{
    std::string path = lock_path(dir, node);
    if (!inspect_node(dir, node, lease, now).stale)
        return std::nullopt;
    std::string owner = new_owner();
    std::string breaker = dir + "/NODE" + std::to_string(node) + ".BRK";
    if (!take_breaker(breaker, owner, lease, now))
        return std::nullopt;
    std::optional<node_lock> claimed;
    // Judged again under the breaker's file: another machine may have
    // recovered the node and a new caller taken it since.
    if (inspect_node(dir, node, lease, now).stale) {
        int fd = node::open_regular(path, O_WRONLY | O_TRUNC);
        if (fd >= 0) {
            bool ok = rewrite_at_start(fd, owner);
            if (::close(fd) == 0 && ok && read_small(path).value_or("") == owner)
                claimed = node_lock(path, owner, node);
        }
    }
    if (read_small(breaker).value_or("") == owner)
        ::unlink(breaker.c_str());
    return claimed;
}

std::optional<node_lock> take_lowest_node(const std::string &dir, int first, int last, double lease,
                                          const std::function<void(int node)> &recover)
{
    std::optional<double> now; // read at the first busy node, for the rest too
    for (int n = first; n <= last; ++n) {
        if (auto lock = take_node(dir, n, lease))
            return lock;
        if (!now)
            now = now_or_local(dir);
        if (auto lock = take_stale(dir, n, lease, *now)) {
            if (recover)
                recover(n);
            return lock;
        }
    }
    return std::nullopt;
}

} // namespace host
