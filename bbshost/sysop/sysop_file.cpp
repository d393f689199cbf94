#include "bbshost/sysop/sysop_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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
    return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && null.st_rdev == st.st_rdev;
}

std::string size_text(std::size_t bytes)
{
    return std::to_string(bytes / 1024) + " KB";
}

} // namespace

std::optional<std::string> read_sysop_file(const std::string &path, std::size_t limit,
                                           std::string &error)
{
    // O_NONBLOCK: a FIFO opens at once and is then refused as no file.
    fd_closer f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
        error = std::string("cannot be read: ") + std::strerror(errno);
        return std::nullopt;
    }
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
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        error = "is larger than " + size_text(limit) + ", too large for this kind of file";
        return std::nullopt;
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(f.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::string("cannot be read: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > limit) { // grown since fstat
            error = "is larger than " + size_text(limit) + ", too large for this kind of file";
            return std::nullopt;
        }
    }
    return bytes;
}

std::string check_output_file(const std::string &path, bool (*looks_right)(std::string_view head),
                              const char *kind)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return std::string("cannot use ") + path + ": " + std::strerror(errno);
        // No file yet: the folder must take one.
        std::string folder = path.substr(0, path.find_last_of('/') + 1);
        if (folder.empty())
            folder = ".";
        if (::access(folder.c_str(), W_OK | X_OK) != 0)
            return "cannot write " + path + ": " + std::strerror(errno);
        return "";
    }
    if (!S_ISREG(st.st_mode))
        return path + " is not a regular file";
    fd_closer f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
    if (f.fd < 0 || ::access(path.c_str(), W_OK) != 0)
        return "cannot write " + path + ": " + std::strerror(errno);
    char head[4096];
    ssize_t n = ::read(f.fd, head, sizeof head);
    if (n < 0)
        return "cannot read " + path + ": " + std::strerror(errno);
    if (n > 0 && !looks_right(std::string_view(head, static_cast<std::size_t>(n))))
        return path + " is not " + kind + "; it would be appended to";
    return "";
}

} // namespace bbshost
