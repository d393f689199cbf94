// Files in folders that other nodes, machines and accounts can write: opens
// that never follow a symlink, never block and take only regular files;
// files that appear whole or not at all; deletes that a share's lock cannot
// refuse. Every file the host opens or creates comes through here.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace node
{

// Opens path (flags as for open(2): the access mode, O_APPEND, O_CREAT,
// O_TRUNC) without following a symlink in its last component and without
// blocking; anything but a regular file is refused (a FIFO is as missing).
// The descriptor is blocking again and close-on-exec. -1 with errno set.
// opened, when given, gets the file's status as of the open.
int open_regular(const std::string &path, int flags, mode_t permissions = 0666,
                 struct stat *opened = nullptr);

// The first bytes of a regular file opened as open_regular opens it, at most
// limit of them; more, when given, tells whether the file holds more.
// Nothing, errno set, when it cannot be opened or read.
std::optional<std::string> read_small_file(const std::string &path, std::size_t limit,
                                           bool *more = nullptr);

// A log the host appends to: created 0600 (it holds what callers typed),
// opened for appending with the rules of open_regular.
int open_log(const std::string &path);

// What tells one file apart from another that later took its name.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {
    };
    struct timespec changed {
    };
};
file_identity identity_of(const struct stat &st);
bool same_file(const file_identity &a, const file_identity &b);

// The name a file has while it is written, or while it waits to be removed:
// in its own folder, starting with ".~join-", so that it never matches a
// join file, USERDOES.n or ONLINE.PRO in any case and no reader takes it.
bool is_private_name(std::string_view name);

// A private name in folder for a file of the caller's own (a probe, a file
// moved aside before it is removed): one left by a killed run goes with
// the next sweep_private_files once it is older than the sweep's age.
std::string private_path(const std::string &folder);

// A file written for path, which gets path as its name only at commit(), so
// that readers see the old file or the whole new one. A file that replaces
// another, or one on a file system that has no nameless files (network
// shares), is written under a private name beside path and renamed over
// path; a new file where the file system allows it has no name at all until
// commit links it in (O_TMPFILE). A file never committed is removed, and one
// of a killed run is left nameless or private.
class whole_file
{
  public:
    whole_file() = default;
    ~whole_file() { abandon(); }
    whole_file(whole_file &&other) noexcept;
    whole_file &operator=(whole_file &&other) noexcept;
    whole_file(const whole_file &) = delete;
    whole_file &operator=(const whole_file &) = delete;

    // False (errno set) when path names a symlink or anything but a regular
    // file, or no private file can be made beside it.
    bool create(const std::string &path, mode_t permissions = 0666);
    int fd() const { return fd_; }
    // A write that failed or fell short makes commit fail.
    void mark_failed() { failed_ = true; }
    // Closes and gives the file its name; false leaves nothing new.
    bool commit();
    void abandon();
    const std::string &path() const { return path_; }

  private:
    int fd_ = -1;
    bool failed_ = false;
    std::string path_, private_path_;
};

// Writes bytes as path's whole new content (through whole_file).
bool write_whole(const std::string &path, std::string_view bytes, mode_t permissions = 0666);

// Removes path. Where a share refuses the delete of a file that another
// client holds open, the file is renamed to a private name first, so that
// its name is free at once, and removed by sweep_private_files later.
// 0, or -1 with errno. A nonzero refused_errno makes the native unlink
// fail with it, as a share's lock would (for tests).
int remove_file(const std::string &path, int refused_errno = 0);

// Removes path only if it holds the file seen, atomically: the file is
// taken aside under a private name first, checked there, and removed; one
// that is not the file seen is put back. 0 when removed; -1 with errno
// ESTALE when the name held another file (left as it is), else why not.
// `before_remove` runs between the check and the removal (for tests).
int remove_seen_file(const std::string &path, const file_identity &seen, int refused_errno = 0,
                     const std::function<void()> &before_remove = {});

// Removes what killed runs and refused deletes left in dir: private files
// being written that are older than age, and files waiting to be removed
// (any age). Gives how many went.
int sweep_private_files(const std::string &dir,
                        std::chrono::seconds age = std::chrono::minutes(10));

// True when folder is on a network file system (NFS, SMB, a FUSE client):
// each look there is a round trip, and no change is told to a watcher.
bool on_network_share(const std::string &folder);

} // namespace node
