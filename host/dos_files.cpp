// The DOS file, memory and time routines of the host, on Linux: DOS paths go
// through the drive table, handles are small DOS numbers, failures are -1.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/run_state.h"
#include "node/shared_file.h"

using host::c_quote;
using host::current;

namespace
{

constexpr int first_handle = 5; // 0-4 are DOS's own

// The text of a call is only made when somebody reads the trace.
template <typename Text> void trace(Text text)
{
    auto &state = current();
    if (state.trace.active())
        state.trace.line(text());
}

template <typename Text> int result_line(Text call, int result)
{
    trace([&] { return call() + " = " + std::to_string(result); });
    return result;
}

int new_handle(int fd)
{
    auto &handles = current().handles;
    int handle = first_handle;
    while (handles.count(handle))
        ++handle;
    handles[handle] = fd;
    return handle;
}

int native_fd(int handle)
{
    auto &handles = current().handles;
    auto it = handles.find(handle);
    return it == handles.end() ? -1 : it->second;
}

void remember_read(int fd, const std::string &native)
{
    struct stat st;
    if (::fstat(fd, &st) == 0)
        current().files.read[native] = node::identity_of(st);
}

bool hooked(const std::function<bool(const std::string &)> &hook, const char *path)
{
    return hook && hook(path);
}

} // namespace

namespace host
{

file_records::~file_records()
{
    for (auto &[handle, c] : created)
        ::unlink(c.private_path.c_str());
}

} // namespace host

namespace dos
{

int open(const char *path, int mode)
{
    auto &state = current();
    auto call = [&] { return "open(" + c_quote(path) + ", " + host::hex(mode) + ")"; };
    if (hooked(state.hooks.fail.open, path))
        return result_line(call, -1);
    auto native = state.drives.map(path);
    if (!native)
        return result_line(call, -1);
    int access_mode = mode & 3;
    int flags = access_mode == 1 ? O_WRONLY : access_mode == 2 ? O_RDWR : O_RDONLY;
    int fd = node::open_regular(*native, flags);
    if (fd < 0)
        return result_line(call, -1);
    int handle = new_handle(fd);
    state.files.opened[handle] = *native;
    remember_read(fd, *native);
    return result_line(call, handle);
}

int creat(const char *path, int mode)
{
    auto &state = current();
    auto call = [&] { return "creat(" + c_quote(path) + ", " + host::hex(mode) + ")"; };
    if (hooked(state.hooks.fail.creat, path))
        return result_line(call, -1);
    auto native = state.drives.map(path);
    if (!native)
        return result_line(call, -1);
    // Readers on other nodes see the old file or the whole new one: the
    // new one gets its name at close.
    mode_t permissions = (mode & dos::CREAT_WRITE) ? 0666 : 0444;
    std::string private_path;
    int fd = node::create_private(*native, permissions, private_path);
    if (fd < 0)
        return result_line(call, -1);
    int handle = new_handle(fd);
    state.files.created[handle] = {private_path, *native};
    return result_line(call, handle);
}

int read(int handle, void *buffer, unsigned count)
{
    auto &state = current();
    auto call = [&] {
        return "read(" + std::to_string(handle) + ", " + std::to_string(count) + ")";
    };
    int fd = native_fd(handle);
    if (fd < 0 || (state.hooks.fail.read && state.hooks.fail.read(handle)))
        return result_line(call, -1);
    ssize_t got;
    do
        got = ::read(fd, buffer, count);
    while (got < 0 && errno == EINTR);
    // What was read is what this run may delete (a writer that rewrote the
    // file in place before the read is then no loss).
    if (auto it = state.files.opened.find(handle); got >= 0 && it != state.files.opened.end())
        remember_read(fd, it->second);
    return result_line(call, got < 0 ? -1 : static_cast<int>(got));
}

int write(int handle, const void *buffer, unsigned count)
{
    auto &state = current();
    int fd = native_fd(handle);
    auto call = [&] {
        return "write(" + std::to_string(handle) + ", " +
               c_quote({static_cast<const char *>(buffer), count}) + ", " + std::to_string(count) +
               ")";
    };
    if (fd < 0)
        return result_line(call, -1);
    ssize_t put;
    do
        put = ::write(fd, buffer, count);
    while (put < 0 && errno == EINTR);
    if (auto it = state.files.created.find(handle);
        it != state.files.created.end() && put != static_cast<ssize_t>(count))
        it->second.failed = true; // a full disk: the file never appears
    return result_line(call, put < 0 ? -1 : static_cast<int>(put));
}

int close(int handle)
{
    auto &state = current();
    auto &handles = state.handles;
    auto call = [&] { return "close(" + std::to_string(handle) + ")"; };
    auto it = handles.find(handle);
    if (it == handles.end())
        return result_line(call, -1);
    bool done = ::close(it->second) == 0;
    handles.erase(it);
    state.files.opened.erase(handle);
    if (auto made = state.files.created.find(handle); made != state.files.created.end()) {
        auto &c = made->second;
        done = done && !c.failed && ::rename(c.private_path.c_str(), c.path.c_str()) == 0;
        if (!done)
            ::unlink(c.private_path.c_str());
        state.files.created.erase(made);
    }
    return result_line(call, done ? 0 : -1);
}

int unlink(const char *path)
{
    auto &state = current();
    auto call = [&] { return "unlink(" + c_quote(path) + ")"; };
    if (hooked(state.hooks.fail.unlink, path))
        return result_line(call, -1);
    auto native = state.drives.map(path);
    if (!native)
        return result_line(call, -1);
    // A file that took this name after the run read it is another node's
    // news: it stays, as a file DOS cannot remove, for the next run.
    if (auto seen = state.files.read.find(*native); seen != state.files.read.end()) {
        struct stat st;
        if (::lstat(native->c_str(), &st) != 0 ||
            !node::same_file(seen->second, node::identity_of(st)))
            return result_line(call, -1);
        state.files.read.erase(seen);
    }
    int refused = state.hooks.fail.unlink_errno ? state.hooks.fail.unlink_errno(path) : 0;
    return result_line(call, node::remove_file(*native, refused) == 0 ? 0 : -1);
}

int access(const char *path, int mode)
{
    auto &state = current();
    auto call = [&] { return "access(" + c_quote(path) + ", " + std::to_string(mode) + ")"; };
    auto native = state.drives.map(path);
    if (!native)
        return result_line(call, -1);
    // Only what open would take exists: a symlink or FIFO planted under a
    // join file's name is as missing.
    struct stat st;
    if (::lstat(native->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return result_line(call, -1);
    int how = 0;
    if (mode & 2)
        how |= W_OK;
    if (mode & 4)
        how |= R_OK;
    if (how != 0 && ::access(native->c_str(), how) != 0)
        return result_line(call, -1);
    return result_line(call, 0);
}

long filelength(int handle)
{
    auto call = [&] { return "filelength(" + std::to_string(handle) + ")"; };
    int fd = native_fd(handle);
    struct stat st;
    long length = fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : -1;
    trace([&] { return call() + " = " + std::to_string(length); });
    return length;
}

void *malloc(std::uint16_t size)
{
    auto &state = current();
    auto call = [&] { return "malloc(" + std::to_string(size) + ")"; };
    void *block = nullptr;
    if (!(state.hooks.fail.malloc && state.hooks.fail.malloc(size)))
        block = std::malloc(size == 0 ? 1 : size);
    if (block)
        state.blocks.insert(block);
    trace([&] { return call() + (block ? " = block" : " = NULL"); });
    return block;
}

void free(void *block)
{
    auto &state = current();
    trace([&] { return std::string(block ? "free(block)" : "free(NULL)"); });
    if (block && state.blocks.erase(block))
        std::free(block);
}

std::int32_t time(std::int32_t *out)
{
    auto &state = current();
    auto now = static_cast<std::int32_t>(state.clock().now_ms() / 1000);
    state.empty_poll();
    if (out)
        *out = now;
    trace([&] {
        return std::string("time(") + (out ? "out" : "NULL") + ") = " + std::to_string(now);
    });
    return now;
}

} // namespace dos
