/*
 * Turns a descriptor into a short text such as "tcp:4711" and later answers questions about the
 * call from that text alone. connection_of makes the text; call_process and connection_alive take
 * it apart by its prefix, so the three must agree on the prefixes. Nothing is cached: each
 * question reads /proc again.
 */
#include "node/door_call.h"

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace node
{

namespace
{

// readlink adds no NUL, so the string is built from the returned length.
std::string link_of(const std::string &path)
{
    char target[256];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// The connection's TCP state in the kernel's tables: "01" established;
// "" when no socket with that inode is there.
std::string tcp_state(const std::string &inode)
{
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream f(line);
            // The inode is the tenth blank-separated word of a row; the words before it are read
            // only to reach it.
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
            if (f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                    timeout >> node &&
                node == inode)
                return state;
        }
    }
    return "";
}

long parent_of(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name in parentheses may itself hold blanks or ')', so fields are counted from
    // the last one: "12 (a) b) S 7" gives parent 7.
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream f(line.substr(close + 1));
    std::string state;
    long parent = 0;
    f >> state >> parent;
    return parent;
}

// Does process pid have `target` ("socket:[123]", "/dev/pts/3") open?
bool holds(long pid, const std::string &target)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = ::opendir(dir.c_str());
    // A process that has ended or whose descriptors may not be listed counts as not holding it.
    if (!d)
        return false;
    bool found = false;
    while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.' && link_of(dir + "/" + e->d_name) == target) {
            found = true;
            break;
        }
    ::closedir(d);
    return found;
}

} // namespace

std::string connection_of(int fd)
{
    struct stat st {
    };
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return "";
    std::string inode = std::to_string(st.st_ino);
    if (S_ISSOCK(st.st_mode))
        return (tcp_state(inode).empty() ? "socket:" : "tcp:") + inode;
    if (S_ISFIFO(st.st_mode))
        return "pipe:" + inode;
    if (::isatty(fd))
        if (const char *name = ::ttyname(fd))
            return std::string("tty:") + name;
    return "";
}

long call_process(const std::string &connection)
{
    size_t colon = connection.find(':');
    if (colon == std::string::npos)
        return 0;
    std::string kind = connection.substr(0, colon), rest = connection.substr(colon + 1);
    bool tty = kind == "tty";
    // Rebuilds the link text /proc shows: "tcp:4711" and "socket:4711" both become
    // "socket:[4711]".
    std::string target = tty ? rest : (kind == "pipe" ? "pipe:[" : "socket:[") + rest + "]";
    long highest = 0;
    // Climbs past ancestors that lack the connection, since a higher one may still have it.
    // parent_of gives 0 on failure, which ends the climb.
    for (long pid = ::getppid(); pid > 1; pid = parent_of(pid))
        if (holds(pid, target))
            highest = pid;
    if (!tty)
        return highest;
    // A terminal the door's own processes hold: its maker is above them.
    long top = highest ? highest : static_cast<long>(::getpid());
    // If 30 is the highest holder and its parent is 20, the answer is 20.
    long maker = parent_of(top);
    return maker > 1 ? maker : 0;
}

bool connection_alive(const std::string &connection)
{
    if (connection.rfind("tcp:", 0) != 0)
        return true;
    std::string state = tcp_state(connection.substr(4));
    // A connection gone from the tables gives "", which counts as closed too.
    return state == "01";
}

} // namespace node
