// Node locks as files on the share: O_EXCL creation and rewrites, the only
// operations that SMB and NFS clients both carry out on the server itself.
#include "node/node_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "node/door_call.h"
#include "node/dos_path.h"
#include "node/shared_file.h"

namespace node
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

// This machine as an owner id tells it: host name, machine id, boot and pid
// namespace, so that a process number is only judged on the machine and
// boot it belongs to. The host name is for the sysop: two machines may share
// one.
struct machine {
    std::string host, id, boot, pidns;
};

std::string no_blanks(std::string s)
{
    for (char &c : s)
        if (c == ' ' || c == '\n' || c == '\t')
            c = '_';
    return s;
}

const machine &this_machine()
{
    static const machine m = [] {
        machine m;
        char name[256] = "";
        ::gethostname(name, sizeof name - 1);
        m.host = no_blanks(*name ? name : "unknown");
        m.id = no_blanks(machine_id());
        m.boot = no_blanks(read_line_of("/proc/sys/kernel/random/boot_id"));
        char link[64] = "";
        ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
        m.pidns = no_blanks(n > 0 ? std::string(link, static_cast<size_t>(n)) : "");
        return m;
    }();
    return m;
}

// A process's start time in clock ticks since boot, from /proc/PID/stat;
// "" when it cannot be read. `zombie` says it has ended, not yet reaped.
std::string start_time(long pid, bool *zombie = nullptr)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t close = line.rfind(')'); // the command name may hold anything
    if (close == std::string::npos)
        return "";
    std::istringstream fields(line.substr(close + 1));
    std::string state, field;
    fields >> state;
    for (int i = 3; i < 22 && fields >> field; ++i) {
    }
    if (zombie)
        *zombie = state == "Z" || state == "X";
    return fields ? field : "";
}

// A holder on this machine: its process is there, and is the one that
// took the lock (a pid given to a new process since is not it).
bool holder_alive(long pid, const std::string &started)
{
    if (pid <= 0)
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return false;
    bool zombie = false;
    std::string now = start_time(pid, &zombie);
    if (now.empty())
        return true; // /proc hidden from us: the process is there
    return !zombie && (started.empty() || started == now);
}

// The owner's line: host pid boot pidns nonce machine-id start-time, a
// word each ("-" for one not known).
std::string new_owner(long pid = ::getpid())
{
    const machine &m = this_machine();
    auto word = [](const std::string &w) { return w.empty() ? std::string("-") : w; };
    return m.host + " " + std::to_string(pid) + " " + word(m.boot) + " " + word(m.pidns) + " " +
           nonce() + " " + word(m.id) + " " + word(start_time(pid));
}

std::string hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

std::string unhex(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

const char *const state_words[] = {"unknown", "on", "logging-off", "logged-off"};

// The lock's whole text: the owner's line, then a line a detail, padded to
// one length so that a rewrite in place never leaves a tail behind.
constexpr size_t lock_text_size = 1024;

std::string lock_text(const std::string &owner, const lock_details &d)
{
    std::string text = owner + "\n";
    text += "name " + hex(d.name) + "\n";
    text += "alias " + hex(d.alias) + "\n";
    text += "logoff";
    for (const std::string &word : d.logoff)
        text += " " + hex(word);
    text += "\n";
    text += std::string("state ") + state_words[static_cast<int>(d.state)] + "\n";
    if (!d.package.empty()) {
        char until[40];
        std::snprintf(until, sizeof until, "%.3f", d.until);
        text += "package " + hex(d.package) + " " + std::to_string(d.package_node) + "\n";
        text += "connection " + hex(d.connection) + "\n";
        text += std::string("until ") + until + "\n";
    }
    if (text.size() < lock_text_size)
        text.append(lock_text_size - text.size(), '\n');
    return text;
}

lock_details details_of(const std::string &text)
{
    lock_details d;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line); // the owner's
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key, word;
        words >> key;
        try {
            if (key == "name" && words >> word)
                d.name = word == "-" ? "" : unhex(word);
            else if (key == "alias" && words >> word)
                d.alias = word == "-" ? "" : unhex(word);
            else if (key == "logoff")
                while (words >> word)
                    d.logoff.push_back(word == "-" ? "" : unhex(word));
            else if (key == "package" && words >> word >> d.package_node)
                d.package = word == "-" ? "" : unhex(word);
            else if (key == "connection" && words >> word)
                d.connection = word == "-" ? "" : unhex(word);
            else if (key == "until")
                words >> d.until;
            else if (key == "state" && words >> word)
                for (int i = 0; i < 4; ++i)
                    if (word == state_words[i])
                        d.state = static_cast<caller_state>(i);
        } catch (const std::exception &) {
            // a damaged detail is one not given
        }
    }
    return d;
}

std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

// Seconds on a clock that goes on while the machine sleeps: a suspended
// laptop's lease has lapsed when it wakes.
double boot_clock()
{
    timespec t{};
    ::clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// The whole of a small file, refusing a symlink or anything but a regular
// file; nothing when it cannot be read.
std::optional<std::string> read_small(const std::string &path)
{
    int fd = node::open_regular(path, O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    char buffer[4096];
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

const char *kind_of(mode_t mode)
{
    return S_ISDIR(mode)    ? "a folder"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISLNK(mode)  ? "a symbolic link"
           : S_ISSOCK(mode) ? "a socket"
                            : "a device";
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
    if (!S_ISREG(st.st_mode)) {
        info.not_a_file = kind_of(st.st_mode);
        return info;
    }
    std::string text = read_small(path).value_or("");
    info.owner = first_line(text);
    info.details = details_of(text);
    std::istringstream words(info.owner);
    std::string pid, boot, pidns, nonce_word, started;
    words >> info.host >> pid >> boot >> pidns >> nonce_word >> info.machine >> started;
    info.pid = std::atol(pid.c_str());
    const machine &m = this_machine();
    info.this_machine = !m.id.empty() && info.machine == m.id && boot == m.boot && pidns == m.pidns;
    // Here the process itself is asked, stopped or not; from elsewhere the
    // lease decides. An empty file is one being written: its lease alone
    // decides.
    const lock_details &d = info.details;
    bool door = !d.package.empty();
    if (info.this_machine && info.pid > 0) {
        info.stale = !holder_alive(info.pid, started == "-" ? "" : started);
        if (info.stale && door)
            info.why_stale = "its call's process " + std::to_string(info.pid) + " ended";
    } else {
        // A door claim is refreshed only while a door runs: from elsewhere
        // its time left tells, not the lease.
        info.stale = !door && info.age > lease;
    }
    if (door && !info.stale && info.this_machine && !connection_alive(d.connection)) {
        info.stale = true;
        info.why_stale = "its caller's connection closed";
    }
    if (door && !info.stale && d.until > 0 && now > d.until + lease) {
        info.stale = true;
        info.why_stale =
            "its time ran out " + std::to_string(static_cast<long>(now - d.until)) + " s ago";
    }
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
        if (first_line(read_small(aside).value_or("")) == b.owner)
            ::unlink(aside.c_str());
        else
            rename_back(aside, path);
    }
    return false;
}

} // namespace

bool create_lock_file(const std::string &path, const std::string &text)
{
    return create_exclusive(path, text);
}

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

node_lock::node_lock(std::string path, std::string owner, std::string text, int node)
    : path_(std::move(path)), owner_(std::move(owner)), node_(node)
{
    state_->text = std::move(text);
    state_->renewed = boot_clock();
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

// One refresh, under the flags' write lock: the file read, and written
// again when it is still ours, so that the server sets its time anew.
bool refresh_file(const std::string &path, const std::string &owner, node_lock_flags &f)
{
    double began = boot_clock();
    int fd = node::open_regular(path, O_RDWR);
    if (fd < 0) {
        // Gone (a sysop tidying up, a tmp cleaner) while the lease is
        // surely fresh: nobody can have taken the node, so it is made
        // again. Gone later, or something else has its name: taken.
        // The time is taken after the open, which may have waited on a share.
        int error = errno;
        if (error == ENOENT && boot_clock() - f.renewed < f.lease / 2) {
            if (create_exclusive(path, f.text)) {
                f.renewed = began;
                return true;
            }
            error = errno;
        }
        return error != ENOENT && error != EISDIR && error != ELOOP && error != EEXIST &&
               error != ENXIO;
    }
    char buffer[4096];
    ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    bool ours =
        n < 0 || first_line(std::string(buffer, static_cast<size_t>(n > 0 ? n : 0))) == owner;
    if (ours && n >= 0 && rewrite_at_start(fd, f.text))
        f.renewed = began;
    ::close(fd);
    return ours;
}

} // namespace

bool node_lock::refresh()
{
    if (path_.empty())
        return false;
    std::lock_guard<std::mutex> hold(state_->write);
    bool ours = !state_->lost && refresh_file(path_, owner_, *state_);
    if (!ours)
        state_->lost = true;
    return ours;
}

bool node_lock::still_ours()
{
    if (path_.empty() || state_->lost)
        return false;
    double lease = state_->lease;
    if (lease <= 0 || boot_clock() - state_->renewed < lease / 2)
        return true;
    return refresh();
}

bool node_lock::set_details(const lock_details &details)
{
    if (path_.empty())
        return false;
    {
        std::lock_guard<std::mutex> hold(state_->write);
        state_->text = lock_text(owner_, details);
    }
    return refresh();
}

lease_info node_lock::look(double lease) const
{
    std::string dir = path_.substr(0, path_.find_last_of('/'));
    lease_info info = inspect_file(path_, lease, now_or_local(dir));
    info.node = node_;
    return info;
}

bool node_lock::hand_to(long pid, const lock_details &details)
{
    if (path_.empty())
        return false;
    std::lock_guard<std::mutex> hold(state_->write);
    if (state_->lost || first_line(read_small(path_).value_or("")) != owner_) {
        state_->lost = true;
        return false;
    }
    std::string owner = new_owner(pid);
    std::string text = lock_text(owner, details);
    int fd = node::open_regular(path_, O_WRONLY);
    bool ok = fd >= 0 && rewrite_at_start(fd, text);
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        return false;
    owner_ = owner;
    state_->text = text;
    state_->renewed = boot_clock();
    return true;
}

void node_lock::keep_alive(double seconds, double lease)
{
    stop_keeper();
    state_->stop = false;
    state_->lease = lease;
    // Copies, so the thread shares nothing with the rest of the process but
    // the flags.
    keeper_ = std::thread([path = path_, owner = owner_, state = state_, seconds] {
        // Signals are the main thread's: one blocked there while a log-off
        // runs must not come in here.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        auto period = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        auto next = std::chrono::steady_clock::now() + period;
        for (;;) {
            {
                std::unique_lock<std::mutex> wait(state->sleep);
                if (state->woken.wait_until(wait, next, [&] { return state->stop.load(); }))
                    return;
            }
            {
                std::lock_guard<std::mutex> hold(state->write);
                if (state->lost || !refresh_file(path, owner, *state)) {
                    state->lost = true;
                    if (state->tell_lost)
                        state->tell_lost();
                    return;
                }
            }
            next = std::chrono::steady_clock::now() + period;
        }
    });
}

void node_lock::stop_keeper()
{
    if (keeper_.joinable()) {
        {
            std::lock_guard<std::mutex> wait(state_->sleep);
            state_->stop = true;
        }
        state_->woken.notify_all();
        keeper_.join();
    }
}

void node_lock::release()
{
    stop_keeper();
    if (path_.empty())
        return;
    if (first_line(read_small(path_).value_or("")) == owner_)
        ::unlink(path_.c_str());
    path_.clear();
}

void node_lock::abandon()
{
    stop_keeper();
    path_.clear();
}

std::string machine_id()
{
    if (const char *id = std::getenv("JOIN_MACHINE_ID"); id && *id)
        return id;
    for (const char *file : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
        if (std::string id = read_line_of(file); !id.empty())
            return id;
    return ""; // none: no holder is judged by its process, only by its lease
}

std::optional<node_lock> take_node(const std::string &dir, int node, double lease, lease_info *busy)
{
    std::string path = lock_path(dir, node);
    std::string owner = new_owner();
    std::string text = lock_text(owner, {});
    if (create_exclusive(path, text))
        return node_lock(path, owner, text, node);
    int error = errno;
    if (busy) {
        *busy = error == EEXIST ? inspect_node(dir, node, lease, now_or_local(dir)) : lease_info{};
        busy->node = node;
        busy->error = error;
    }
    return std::nullopt;
}

std::optional<node_lock> held_lock(const std::string &dir, int node, const std::string &owner)
{
    std::string path = lock_path(dir, node);
    std::optional<std::string> text = read_small(path);
    if (!text || first_line(*text) != owner)
        return std::nullopt;
    return node_lock(path, owner, *text, node);
}

std::optional<node_lock> take_stale(const std::string &dir, int node, double lease, double now,
                                    const std::string *owner_seen)
{
    std::string path = lock_path(dir, node);
    auto claimable = [&](const lease_info &i) {
        return owner_seen ? i.held && i.not_a_file.empty() && i.owner == *owner_seen : i.stale;
    };
    if (!claimable(inspect_node(dir, node, lease, now)))
        return std::nullopt;
    std::string owner = new_owner();
    std::string breaker = dir + "/NODE" + std::to_string(node) + ".BRK";
    if (!take_breaker(breaker, owner, lease, now))
        return std::nullopt;
    std::optional<node_lock> claimed;
    // Judged again under the breaker's file: another machine may have
    // recovered the node and a new caller taken it since. What the dead
    // holder's lock said stays, for the log-off.
    lease_info before = inspect_node(dir, node, lease, now);
    if (claimable(before)) {
        std::string text = lock_text(owner, before.details);
        int fd = node::open_regular(path, O_WRONLY | O_TRUNC);
        if (fd >= 0) {
            bool ok = rewrite_at_start(fd, text);
            if (::close(fd) == 0 && ok && first_line(read_small(path).value_or("")) == owner)
                claimed = node_lock(path, owner, text, node);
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

} // namespace node
