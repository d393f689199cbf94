// The DOS file, memory and time routines of the host, on Linux: DOS paths go
// through the drive table, handles are small DOS numbers, failures are -1.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/run_state.h"
#include "node/dos_path.h"
#include "node/file_fence.h"
#include "node/shared_file.h"

using host::c_quote;
using host::current;

namespace
{

constexpr int first_handle = 5; // 0-4 are DOS's own

// A file opened for reading is read this much at a time, so that a plug-in
// reading a record at a time makes one system call, not one per record.
constexpr std::size_t read_ahead_size = 64 * 1024;

// After this many existence tests in one folder on a local disk, the run
// lists the folder once and answers the rest from the listing, which costs
// about as much as this many tests. On a network share each test is a round
// trip and so is a listing: there the first test lists the folder.
// On NFS the listing is also what makes another machine's new notice seen
// at once: opening the folder makes the client ask the server whether it
// changed, while a test by name may be answered from the client's negative
// lookup cache, for 30 s and more with default mount options. So it is taken
// afresh in every run, never kept across runs (tests/nfs/run fails when not).
constexpr int tests_before_listing = 8;

// The text of a call is only made when somebody reads the trace.
template <typename Text> void trace(host::run_state &state, Text text)
{
    if (state.trace.active()) [[unlikely]]
        state.trace.line(text());
}

template <typename Text> int result_line(host::run_state &state, Text call, int result)
{
    trace(state, [&] { return call() + " = " + std::to_string(result); });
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

// One read into the read-ahead's bytes, from where the file stands.
bool fill(host::file_records::read_ahead &ahead)
{
    ssize_t got;
    do
        got = ::read(ahead.fd, ahead.bytes.get(), read_ahead_size);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return false;
    ahead.at = 0;
    ahead.end = static_cast<std::size_t>(got);
    ahead.whole = ahead.end < read_ahead_size;
    return true;
}

// A DOS read served from the read-ahead: what one read of the file would
// have given when the bytes were read. -1 when a refill fails first.
int serve(host::file_records::read_ahead &ahead, char *out, unsigned count)
{
    if (ahead.end - ahead.at >= count) { // a record at a time: the usual case
        std::memcpy(out, ahead.bytes.get() + ahead.at, count);
        ahead.at += count;
        return static_cast<int>(count);
    }
    unsigned given = 0;
    while (given < count) {
        if (ahead.at == ahead.end) {
            if (ahead.whole)
                break;
            // What is read now is what this run may delete.
            remember_read(ahead.fd, ahead.native);
            if (!fill(ahead))
                return given > 0 ? static_cast<int>(given) : -1;
            continue;
        }
        std::size_t n = std::min<std::size_t>(count - given, ahead.end - ahead.at);
        std::memcpy(out + given, ahead.bytes.get() + ahead.at, n);
        ahead.at += n;
        given += static_cast<unsigned>(n);
    }
    return static_cast<int>(given);
}

// Lists folder into names: only the regular files (and those of a type the
// folder does not give) with the extension asked for.
bool list_folder(const std::string &folder, std::string_view extension,
                 host::file_records::listing &names)
{
    DIR *d = ::opendir(folder.c_str());
    if (!d)
        return false;
    names.names.clear();
    names.answered.clear();
    while (dirent *e = ::readdir(d)) {
        if (node::dos_extension(e->d_name) != extension)
            continue;
        if (e->d_type == DT_REG)
            names.names.emplace(e->d_name, host::file_records::listed::regular);
        else if (e->d_type == DT_UNKNOWN)
            names.names.emplace(e->d_name, host::file_records::listed::unknown);
    }
    ::closedir(d);
    names.fresh = true;
    return true;
}

// The listing a test of native's name is answered from, and the name; none
// for a path without a folder and a name. A scan asks the same one
// thousands of times: that costs no allocation.
host::file_records::listing *listing_of(const std::string &native, std::string_view &name,
                                        bool make = true)
{
    size_t slash = native.find_last_of('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= native.size())
        return nullptr;
    std::string_view folder(native.data(), slash);
    name = std::string_view(native).substr(slash + 1);
    std::string_view extension = node::dos_extension(name);
    auto &files = current().files;
    if (auto *last = files.last_listing;
        last && last->folder == folder && last->extension == extension)
        return last;
    std::string key(folder);
    key += "/*";
    key += extension;
    auto it = files.listings.find(key);
    if (it == files.listings.end()) {
        if (!make)
            return nullptr;
        it = files.listings.emplace(key, host::file_records::listing{}).first;
        it->second.folder = folder;
        it->second.extension = extension;
    }
    return files.last_listing = &it->second;
}

// Whether native names a regular file (a symlink or FIFO is as missing).
// Once the run has tested enough names in one folder, one listing of it
// answers each name once; a name asked again, or any name after a wait, is
// looked at again. The run's own creates and removes keep the listing true.
bool is_regular_file(const std::string &native)
{
    std::string_view name;
    if (auto *names = listing_of(native, name)) {
        if (!names->share_checked) {
            names->remote = node::on_network_share(names->folder);
            names->share_checked = true;
        }
        if (!names->fresh && !names->unlistable &&
            ++names->tests > (names->remote ? 0 : tests_before_listing))
            names->unlistable = !list_folder(names->folder, names->extension, *names);
        if (names->fresh && names->answered.insert(name)) {
            if (names->names.empty())
                return false;
            auto it = names->names.find(name);
            if (it == names->names.end())
                return false;
            if (it->second == host::file_records::listed::regular)
                return true;
        }
    }
    struct stat st;
    return ::lstat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The run made native a regular file or removed it: its listing says so.
// A change that failed leaves the name uncertain: it is looked at again.
void folder_changed(const std::string &native, bool there, bool done)
{
    std::string_view name;
    auto *names = listing_of(native, name, false);
    if (!names || !names->fresh)
        return;
    if (!done) {
        names->answered.insert(name);
        return;
    }
    auto it = names->names.find(name);
    if (there && it == names->names.end())
        names->names.emplace(name, host::file_records::listed::regular);
    else if (there)
        it->second = host::file_records::listed::regular;
    else if (it != names->names.end())
        names->names.erase(it);
}

// Before a file is opened, made or removed: a node that lost its place to
// another caller touches none of the node's files. The run ends as an
// interrupted one; the session tells its caller.
void check_fence(host::run_state &state)
{
    if (node::file_fence_holds() || std::uncaught_exceptions() != 0)
        return;
    state.trace.line("# this node lost its place: the run ends before it touches a file");
    throw host::interrupted{};
}

} // namespace

bool host::file_records::answered_names::place(std::uint64_t hash)
{
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (slots_[i] == hash)
            return false;
        if (slots_[i] == 0) {
            slots_[i] = hash;
            ++count_;
            return true;
        }
    }
}

bool host::file_records::answered_names::insert(std::string_view name)
{
    std::uint64_t hash = std::hash<std::string_view>{}(name) | 1; // never 0, the free mark
    if (count_ * 2 >= slots_.size()) {
        std::vector<std::uint64_t> old(std::max<std::size_t>(64, slots_.size() * 2));
        old.swap(slots_);
        count_ = 0;
        for (std::uint64_t h : old)
            if (h != 0)
                place(h);
    }
    return place(hash);
}

void host::file_records::listing::forget()
{
    tests = 0;
    fresh = unlistable = false;
    names = {};
}

void host::file_records::waited()
{
    for (auto &entry : listings)
        entry.second.forget();
}

namespace dos
{

int open(const char *path, int mode)
{
    auto &state = current();
    check_fence(state);
    auto call = [&] { return "open(" + c_quote(path) + ", " + host::hex(mode) + ")"; };
    if (hooked(state.hooks.fail.open, path))
        return result_line(state, call, -1);
    auto native = state.drives.map(path);
    if (!native)
        return result_line(state, call, -1);
    int access_mode = mode & 3;
    int flags = access_mode == 1 ? O_WRONLY : access_mode == 2 ? O_RDWR : O_RDONLY;
    struct stat st;
    int fd = node::open_regular(*native, flags, 0666, &st);
    if (fd < 0)
        return result_line(state, call, -1);
    int handle = new_handle(fd);
    state.files.opened[handle] = *native;
    // The bytes read ahead are those of the file as opened.
    state.files.read[*native] = node::identity_of(st);
    if (flags == O_RDONLY) {
        auto &ahead = state.files.buffered[handle];
        ahead.fd = fd;
        ahead.native = *native;
        ahead.bytes.reset(new char[read_ahead_size]);
        if (!fill(ahead))
            state.files.buffered.erase(handle); // plain reads tell the fault
        else if (ahead.whole)
            ahead.length = static_cast<long>(ahead.end);
    }
    return result_line(state, call, handle);
}

int creat(const char *path, int mode)
{
    auto &state = current();
    check_fence(state);
    auto call = [&] { return "creat(" + c_quote(path) + ", " + host::hex(mode) + ")"; };
    if (hooked(state.hooks.fail.creat, path))
        return result_line(state, call, -1);
    auto native = state.drives.map(path);
    if (!native)
        return result_line(state, call, -1);
    // Readers on other nodes see the old file or the whole new one: the
    // new one gets its name at close.
    mode_t permissions = (mode & dos::CREAT_WRITE) ? 0666 : 0444;
    node::whole_file file;
    if (!file.create(*native, permissions))
        return result_line(state, call, -1);
    int handle = new_handle(file.fd());
    state.files.created[handle] = std::move(file);
    return result_line(state, call, handle);
}

int read(int handle, void *buffer, unsigned count)
{
    auto &state = current();
    auto call = [&] {
        return "read(" + std::to_string(handle) + ", " + std::to_string(count) + ")";
    };
    if (state.hooks.fail.read && state.hooks.fail.read(handle))
        return result_line(state, call, -1);
    if (auto ahead = state.files.buffered.find(handle); ahead != state.files.buffered.end())
        return result_line(state, call, serve(ahead->second, static_cast<char *>(buffer), count));
    int fd = native_fd(handle);
    if (fd < 0)
        return result_line(state, call, -1);
    ssize_t got;
    do
        got = ::read(fd, buffer, count);
    while (got < 0 && errno == EINTR);
    // What was read is what this run may delete (a writer that rewrote the
    // file in place before the read is then no loss).
    if (auto it = state.files.opened.find(handle); got >= 0 && it != state.files.opened.end())
        remember_read(fd, it->second);
    return result_line(state, call, got < 0 ? -1 : static_cast<int>(got));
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
        return result_line(state, call, -1);
    ssize_t put;
    do
        put = ::write(fd, buffer, count);
    while (put < 0 && errno == EINTR);
    if (auto it = state.files.created.find(handle);
        it != state.files.created.end() && put != static_cast<ssize_t>(count))
        it->second.mark_failed(); // a full disk: the file never appears
    return result_line(state, call, put < 0 ? -1 : static_cast<int>(put));
}

int close(int handle)
{
    auto &state = current();
    auto &handles = state.handles;
    auto call = [&] { return "close(" + std::to_string(handle) + ")"; };
    auto it = handles.find(handle);
    if (it == handles.end())
        return result_line(state, call, -1);
    int fd = it->second;
    handles.erase(it);
    state.files.opened.erase(handle);
    state.files.buffered.erase(handle);
    bool done;
    if (auto made = state.files.created.find(handle); made != state.files.created.end()) {
        done = made->second.commit();
        if (done)
            folder_changed(made->second.path(), true, true);
        state.files.created.erase(made);
    } else {
        done = ::close(fd) == 0;
    }
    return result_line(state, call, done ? 0 : -1);
}

int unlink(const char *path)
{
    auto &state = current();
    check_fence(state);
    auto call = [&] { return "unlink(" + c_quote(path) + ")"; };
    if (hooked(state.hooks.fail.unlink, path))
        return result_line(state, call, -1);
    auto native = state.drives.map(path);
    if (!native)
        return result_line(state, call, -1);
    int refused = state.hooks.fail.unlink_errno ? state.hooks.fail.unlink_errno(path) : 0;
    int removed;
    // A file that took this name after the run read it is another node's
    // news: it stays, as a file DOS cannot remove, for the next run.
    if (auto seen = state.files.read.find(*native); seen != state.files.read.end()) {
        node::file_identity identity = seen->second;
        state.files.read.erase(seen);
        removed = node::remove_seen_file(*native, identity, refused, [&] {
            if (state.hooks.fail.before_remove)
                state.hooks.fail.before_remove(path);
        });
    } else {
        if (state.hooks.fail.before_remove)
            state.hooks.fail.before_remove(path);
        removed = node::remove_file(*native, refused);
    }
    folder_changed(*native, false, removed == 0);
    return result_line(state, call, removed == 0 ? 0 : -1);
}

int access(const char *path, int mode)
{
    auto &state = current();
    auto call = [&] { return "access(" + c_quote(path) + ", " + std::to_string(mode) + ")"; };
    auto native = state.drives.map(path);
    if (!native)
        return result_line(state, call, -1);
    // Only what open would take exists: a symlink or FIFO planted under a
    // join file's name is as missing.
    if (!is_regular_file(*native))
        return result_line(state, call, -1);
    int how = 0;
    if (mode & 2)
        how |= W_OK;
    if (mode & 4)
        how |= R_OK;
    if (how != 0 && ::access(native->c_str(), how) != 0)
        return result_line(state, call, -1);
    return result_line(state, call, 0);
}

long filelength(int handle)
{
    auto &state = current();
    auto call = [&] { return "filelength(" + std::to_string(handle) + ")"; };
    int fd = native_fd(handle);
    auto &buffered = state.files.buffered;
    struct stat st;
    long length = -1;
    if (auto ahead = buffered.find(handle); ahead != buffered.end() && ahead->second.length >= 0)
        length = ahead->second.length; // what the reads give
    else if (fd >= 0 && ::fstat(fd, &st) == 0)
        length = static_cast<long>(st.st_size);
    trace(state, [&] { return call() + " = " + std::to_string(length); });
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
    trace(state, [&] { return call() + (block ? " = block" : " = NULL"); });
    return block;
}

void free(void *block)
{
    auto &state = current();
    trace(state, [&] { return std::string(block ? "free(block)" : "free(NULL)"); });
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
    trace(state, [&] {
        return std::string("time(") + (out ? "out" : "NULL") + ") = " + std::to_string(now);
    });
    return now;
}

} // namespace dos
