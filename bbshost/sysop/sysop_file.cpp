/*
 * Guards the files a sysop names, by looking at what a path is before using it. read_sysop_file
 * returns the whole of an input file within a size limit, and check_output_file decides whether a
 * path may be appended to, without creating or changing it. They report differently: the first
 * fills error and returns nullopt, the second returns the reason itself, empty when the path will
 * do.
 */
#include "bbshost/sysop/sysop_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include "bbshost/sysop/shown.h"
#include "node/shared_file.h"

namespace bbshost
{

namespace
{

struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool is_null_device(const struct stat &st)
{
    struct stat null;
    // Compares device numbers, not paths, so another name for the null device counts too.
    return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && null.st_rdev == st.st_rdev;
}

std::string size_text(std::size_t bytes)
{
    // Rounds down: 65536 gives "64 KB" and 1500 gives "1 KB".
    return std::to_string(bytes / 1024) + " KB";
}

} // namespace

std::optional<std::string> read_sysop_file(const std::string &path, std::size_t limit,
                                           std::string &error)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        error = std::string("cannot be read: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Must come before the test for a regular file, which would refuse the device; it reads as an
    // empty file.
    if (is_null_device(st))
        return std::string();
    if (S_ISDIR(st.st_mode)) {
        error = "is a folder, not a file";
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "is not a regular file";
        return std::nullopt;
    }
    // The sysop named this file: a symlink to it is theirs to follow, and
    // what it names is opened as every file is.
    std::error_code ec;
    std::string real = std::filesystem::is_symlink(path, ec)
                           ? std::filesystem::canonical(path, ec).string()
                           : path;
    bool more = false;
    auto bytes = node::read_small_file(real, limit, &more);
    if (!bytes) {
        error = std::string("cannot be read: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Without this test a file over the limit could pass as complete with its end cut off.
    if (more) {
        error = "is larger than " + size_text(limit) + ", too large for this kind of file";
        return std::nullopt;
    }
    return bytes;
}

std::string check_output_file(const std::string &path, bool (*looks_right)(std::string_view head),
                              const char *kind)
{
    std::string name = shown(path, shown_to::dotted, 200);
    struct stat st;
    // lstat does not follow a symlink, so a link is refused below as not regular, even when its
    // target is a good log.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return "cannot use " + name + ": " + std::strerror(errno);
        // No file yet: the folder must take one.
        std::string folder = path.substr(0, path.find_last_of('/') + 1);
        if (folder.empty())
            folder = ".";
        if (::access(folder.c_str(), W_OK | X_OK) != 0)
            return "cannot write " + name + ": " + std::strerror(errno);
        return "";
    }
    if (!S_ISREG(st.st_mode))
        return name + " is not a regular file";
    auto head = node::read_small_file(path, 4096);
    if (!head || ::access(path.c_str(), W_OK) != 0)
        return "cannot write " + name + ": " + std::strerror(errno);
    // An empty file has no content to contradict kind, so it is accepted.
    if (!head->empty() && !looks_right(*head))
        return name + " is not " + kind + "; it would be appended to";
    return "";
}

} // namespace bbshost
