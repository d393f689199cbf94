// Files in shared folders. Anybody who can write the join folder (every node
// machine on a network share) could plant a symlink or a FIFO there, and
// readers on other nodes must never see half a record.
#include "node/shared_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace node
{

namespace
{

constexpr std::string_view private_prefix = ".~join-";
constexpr std::string_view new_prefix = ".~join-new-";
constexpr std::string_view gone_prefix = ".~join-del-";

std::string folder_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name no other run picks: the process, a counter and the clock, so that
// nodes on other machines (other pids) differ too; O_EXCL or a retry
// settles the rest.
std::string private_name_in(const std::string &folder, std::string_view prefix)
{
    static std::atomic<unsigned> counter{0};
    struct timespec now {
    };
    ::clock_gettime(CLOCK_REALTIME, &now);
    char tail[64];
    std::snprintf(tail, sizeof tail, "%ld-%u-%lx", static_cast<long>(::getpid()), counter++,
                  static_cast<unsigned long>(now.tv_nsec) ^
                      (static_cast<unsigned long>(now.tv_sec) << 20));
    return folder + "/" + std::string(prefix) + tail;
}

bool refused_by_share(int error)
{
    return error == EBUSY || error == EACCES || error == EPERM || error == ETXTBSY;
}

} // namespace

int open_regular(const std::string &path, int flags, mode_t permissions, struct stat *opened)
{
    bool truncate = flags & O_TRUNC;
    flags &= ~O_TRUNC;
    // smbnetfs truncates only through a handle that may read too (through
    // a write-only one it cuts the file and then fails).
    if (truncate && (flags & O_ACCMODE) == O_WRONLY)
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, permissions);
    if (fd < 0) {
        if (errno == ENXIO) // a FIFO with no reader
            errno = ENOENT;
        return -1;
    }
    struct stat st {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int error = S_ISDIR(st.st_mode) ? EISDIR : ENOENT;
        ::close(fd);
        errno = error;
        return -1;
    }
    int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0 ||
        (truncate && ::ftruncate(fd, 0) != 0)) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (opened)
        *opened = st;
    return fd;
}

std::optional<std::string> read_small_file(const std::string &path, std::size_t limit, bool *more)
{
    int fd = open_regular(path, O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    char buffer[8192];
    // One byte past the limit tells whether there is more.
    while (bytes.size() <= limit) {
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit + 1 - bytes.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            errno = error;
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (more)
        *more = bytes.size() > limit;
    if (bytes.size() > limit)
        bytes.resize(limit);
    return bytes;
}

int open_log(const std::string &path)
{
    return open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
}

file_identity identity_of(const struct stat &st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_file(const file_identity &a, const file_identity &b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

bool is_private_name(std::string_view name)
{
    return name.substr(0, private_prefix.size()) == private_prefix;
}

std::string private_path(const std::string &folder)
{
    return private_name_in(folder, new_prefix);
}

whole_file::whole_file(whole_file &&other) noexcept
    : fd_(other.fd_), failed_(other.failed_), path_(std::move(other.path_)),
      private_path_(std::move(other.private_path_))
{
    other.fd_ = -1;
    other.private_path_.clear();
}

whole_file &whole_file::operator=(whole_file &&other) noexcept
{
    if (this != &other) {
        abandon();
        fd_ = other.fd_;
        failed_ = other.failed_;
        path_ = std::move(other.path_);
        private_path_ = std::move(other.private_path_);
        other.fd_ = -1;
        other.private_path_.clear();
    }
    return *this;
}

namespace
{

// A file with no name yet, where the file system makes one and /proc can
// link it in; -1 elsewhere.
int create_nameless(const std::string &folder, mode_t permissions)
{
    static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
    if (!linkable)
        return -1;
    return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, permissions);
}

bool link_nameless(int fd, const std::string &path)
{
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    // The name is taken: link under a private name and rename over it, so
    // that readers never find the name missing.
    std::string folder = folder_of(path);
    for (int tries = 0; tries < 100; ++tries) {
        std::string candidate = private_name_in(folder, new_prefix);
        if (::linkat(AT_FDCWD, self, AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            if (::rename(candidate.c_str(), path.c_str()) == 0)
                return true;
            int error = errno;
            ::unlink(candidate.c_str());
            errno = error;
            return false;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

int create_private(const std::string &folder, mode_t permissions, std::string &private_path)
{
    for (int tries = 0; tries < 100; ++tries) {
        std::string candidate = private_name_in(folder, new_prefix);
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        permissions);
        if (fd >= 0) {
            private_path = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

} // namespace

bool whole_file::create(const std::string &path, mode_t permissions)
{
    abandon();
    failed_ = false;
    path_ = path;
    struct stat st {
    };
    bool replacing = ::lstat(path.c_str(), &st) == 0;
    if (replacing && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : S_ISLNK(st.st_mode) ? ELOOP : ENOENT;
        return false;
    }
    if (!replacing && errno != ENOENT)
        return false;
    // A file that replaces another is renamed over it; a new name is linked
    // in once, which takes the folder's lock once instead of twice.
    std::string folder = folder_of(path);
    if (!replacing)
        fd_ = create_nameless(folder, permissions);
    if (fd_ < 0)
        fd_ = create_private(folder, permissions, private_path_);
    return fd_ >= 0;
}

bool whole_file::commit()
{
    if (fd_ < 0)
        return false;
    bool ok;
    if (private_path_.empty()) {
        // A nameless file is on a local file system, where close does no
        // writing that could fail.
        ok = !failed_ && link_nameless(fd_, path_);
        ::close(fd_);
        fd_ = -1;
        return ok;
    }
    int fd = fd_;
    fd_ = -1;
    ok = ::close(fd) == 0 && !failed_ && ::rename(private_path_.c_str(), path_.c_str()) == 0;
    if (ok)
        private_path_.clear();
    else
        abandon();
    return ok;
}

void whole_file::abandon()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!private_path_.empty())
        ::unlink(private_path_.c_str());
    private_path_.clear();
}

bool write_whole(const std::string &path, std::string_view bytes, mode_t permissions)
{
    whole_file file;
    if (!file.create(path, permissions))
        return false;
    while (!bytes.empty()) {
        ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            file.abandon();
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return file.commit();
}

int remove_file(const std::string &path, int refused_errno)
{
    auto native_unlink = [&](const std::string &name) {
        if (refused_errno != 0) {
            errno = refused_errno;
            return -1;
        }
        return ::unlink(name.c_str());
    };
    if (native_unlink(path) == 0)
        return 0;
    int error = errno;
    struct stat st {
    };
    if (!refused_by_share(error) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = error;
        return -1;
    }
    // The name must be free now, or the next run shows the file again.
    std::string aside = private_name_in(folder_of(path), gone_prefix);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        errno = error;
        return -1;
    }
    native_unlink(aside); // else the next sweep
    return 0;
}

int remove_seen_file(const std::string &path, const file_identity &seen, int refused_errno,
                     const std::function<void()> &before_remove)
{
    // Once aside, the file is ours alone: a new one written under the name
    // meanwhile lands beside it, not in it.
    struct stat st {
    };
    if (::lstat(path.c_str(), &st) != 0)
        return -1;
    if (!same_file(seen, identity_of(st))) {
        errno = ESTALE;
        return -1;
    }
    std::string aside = private_name_in(folder_of(path), gone_prefix);
    if (::rename(path.c_str(), aside.c_str()) != 0)
        return -1;
    // The same file, unchanged: the rename itself sets its change time.
    file_identity now{};
    if (::lstat(aside.c_str(), &st) == 0)
        now = identity_of(st);
    now.changed = seen.changed;
    if (!same_file(seen, now)) {
        // Not what was read: put back, never over a file written since (a
        // newer one of the same name is what the sender meant to leave).
        if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST)
                ::unlink(aside.c_str());
            else if (::link(aside.c_str(), path.c_str()) == 0 || errno == EEXIST)
                ::unlink(aside.c_str());
            else
                ::rename(aside.c_str(), path.c_str()); // a share with neither
        }
        errno = ESTALE;
        return -1;
    }
    if (before_remove)
        before_remove();
    if (refused_errno == 0)
        ::unlink(aside.c_str()); // else, or when the share refuses, the sweep removes it
    return 0;
}

int sweep_private_files(const std::string &dir, std::chrono::seconds age)
{
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return 0;
    int fd = ::dirfd(d);
    std::time_t before = std::time(nullptr) - static_cast<std::time_t>(age.count());
    int removed = 0;
    while (dirent *e = ::readdir(d)) {
        std::string_view name = e->d_name;
        bool gone = name.substr(0, gone_prefix.size()) == gone_prefix;
        bool left = name.substr(0, new_prefix.size()) == new_prefix;
        if (!gone && !left)
            continue;
        struct stat st {
        };
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (left && st.st_mtime > before)
            continue; // a run may be writing it now
        if (::unlinkat(fd, e->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(d);
    return removed;
}

bool on_network_share(const std::string &folder)
{
    struct statfs fs;
    if (::statfs(folder.c_str(), &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:     // NFS
    case 0xff534d42: // CIFS
    case 0xfe534d42: // SMB2 and 3
    case 0x517b:     // SMB
    case 0x65735546: // FUSE: smbnetfs, sshfs and other user-space clients
    case 0x564c:     // NCP
    case 0x73757245: // Coda
    case 0x6b414653: // AFS
        return true;
    default:
        return false;
    }
}

} // namespace node
