// Drop files. Line ends LF or CR LF, a final newline or none, blanks around
// a value: all as packages write them. One table of the kinds: how a file
// of each is named, how its lines look, and how it is read.
#include "bbshost/sysop/dropfile.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "bbshost/sysop/node_options.h"
#include "bbshost/sysop/shown.h"
#include "bbshost/sysop/sysop_file.h"
#include "node/dos_path.h"

namespace bbshost
{

namespace
{

std::vector<std::string> split_lines(std::string_view bytes)
{
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.remove_suffix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
            line.remove_prefix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos)
            break;
        bytes.remove_prefix(end + 1);
    }
    return lines;
}

std::string base_name(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "COM0:" to "COM99:", the colon optional: the port number.
std::optional<int> com_port(const std::string &text)
{
    if (text.size() < 4 || ::strncasecmp(text.c_str(), "COM", 3) != 0)
        return std::nullopt;
    std::string digits = text.substr(3, text.size() - 3 - (text.back() == ':' ? 1 : 0));
    if (digits.empty() || digits.size() > 2 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoi(digits);
}

class reader
{
  public:
    reader(std::string name, std::string kind, const std::vector<std::string> &lines)
        : name_(std::move(name)), kind_(std::move(kind)), lines_(lines)
    {
    }

    size_t count() const { return lines_.size(); }
    const std::string &file() const { return name_; }

    [[noreturn]] void fail(int line, const char *what, const std::string &why) const
    {
        throw dropfile_error{name_ + ": " + kind_ + " line " + std::to_string(line) + " (" + what +
                             ") " + why};
    }

    const std::string &text(int line, const char *what) const
    {
        if (line > static_cast<int>(lines_.size()))
            fail(line, what,
                 "is missing: the file ends after line " + std::to_string(lines_.size()));
        return lines_[line - 1];
    }

    long long number(int line, const char *what, long long low, long long high) const
    {
        const std::string &t = text(line, what);
        auto n = parse_number(t, low, high);
        if (!n)
            fail(line, what,
                 "must be a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + shown(t) + "'");
        return *n;
    }

    std::string name(int line, const char *what, bool may_be_empty) const
    {
        const std::string &t = text(line, what);
        if (t.empty() && !may_be_empty)
            fail(line, what, "is empty");
        return t;
    }

  private:
    std::string name_, kind_;
    const std::vector<std::string> &lines_;
};

// DOOR32.SYS: 1 comm type, 2 handle, 3 baud, 4 BBS software, 5 user record,
// 6 real name, 7 alias, 8 security level, 9 time left (minutes, or seconds
// from some packages), 10 emulation, 11 node.
void door32_sys(const reader &r, dropfile &d)
{
    d.comm_type = static_cast<int>(r.number(1, "comm type", 0, 2));
    d.handle = r.number(2, "comm or socket handle", -1, INT_MAX);
    r.number(3, "baud rate", 0, INT_MAX);
    d.software = r.text(4, "BBS software");
    r.number(5, "user record number", -1, INT_MAX);
    d.user_name = r.name(6, "real name", false);
    d.alias = r.name(7, "alias", true);
    r.number(8, "security level", -1, INT_MAX);
    // Beyond a day it can only be seconds (WWIV's); a few minutes read as
    // seconds would end a call early, the other way only late.
    long long left = r.number(9, "time left", INT_MIN, INT_MAX);
    d.seconds_left = left < 0 ? 0 : left > 1440 ? left : left * 60;
    long long emulation = r.number(10, "emulation", 0, 4);
    d.node = static_cast<std::int16_t>(r.number(11, "node number", 1, 32767));
    d.ansi = emulation != 0;
    d.rip = emulation == 3;
}

void graphics(const reader &r, dropfile &d)
{
    std::string g = r.text(20, "graphics");
    for (char &c : g)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (g == "GR") {
        d.ansi = true;
    } else if (g == "NG" || g == "7E") {
        d.ansi = false;
    } else if (g == "RIP") {
        d.ansi = d.rip = true;
    } else {
        r.fail(20, "graphics", "must be GR, NG, 7E or RIP, not '" + shown(g) + "'");
    }
}

// DOOR.SYS: 1 COM port (COM0: local), 4 node, 10 full name, 20 graphics
// (GR, NG, 7E, RIP), 36 alias in the 52-line form. On stdin/stdout.
void door_sys(const reader &r, dropfile &d)
{
    const std::string &port = r.text(1, "COM port");
    if (!com_port(port))
        r.fail(1, "COM port", "must be COM0: to COM99:, not '" + shown(port) + "'");
    d.node = static_cast<std::int16_t>(r.number(4, "node number", 1, 32767));
    d.user_name = r.name(10, "full name", false);
    // Line 18 is the seconds left; a package that writes something else
    // there only loses that sign of a hang-up.
    if (auto left = parse_number(r.text(18, "seconds left"), INT_MIN, INT_MAX))
        d.seconds_left = *left < 0 ? 0 : *left;
    graphics(r, d);
    if (r.count() < 31)
        r.text(static_cast<int>(r.count()) + 1, "one of the 31 every DOOR.SYS has");
    d.alias = r.count() >= 36 ? r.name(36, "alias", true) : "";
}

// DORINFO, one to four letters or digits, .DEF: the letters or digits.
std::string dorinfo_n(const std::string &base)
{
    if (base.size() < 12 || base.size() > 15 || ::strncasecmp(base.c_str(), "DORINFO", 7) != 0 ||
        ::strcasecmp(base.c_str() + base.size() - 4, ".DEF") != 0)
        return "";
    std::string n = base.substr(7, base.size() - 11);
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return "";
    return n;
}

// DORINFOn.DEF: 1 BBS name, 2-3 the sysop's first and last name, 4 COM port
// (COM0 local), 5 baud ("38400 BAUD,N,8,1"), 6 0, 7-8 the caller's first
// and last name, 9 city, 10 graphics (0 ASCII, 1 ANSI, 2 Avatar, 3 RIP),
// 11 security level, 12 minutes left, 13 FOSSIL (-1) or not (0), which some
// packages leave out. The node is the n of the name. On stdin/stdout.
void dorinfo_def(const reader &r, dropfile &d)
{
    r.text(1, "BBS name");
    const std::string &port = r.text(4, "COM port");
    if (!com_port(port))
        r.fail(4, "COM port", "must be COM0 to COM99, not '" + shown(port) + "'");
    std::string first = r.name(7, "first name", false);
    std::string last = r.name(8, "last name", true);
    // ENiGMA writes its one user name on both lines.
    d.user_name = last.empty() || last == first ? first : first + " " + last;
    long long g = r.number(10, "graphics", 0, 3);
    d.ansi = g != 0;
    d.rip = g == 3;
    r.number(11, "security level", -1, INT_MAX);
    long long left = r.number(12, "minutes left", INT_MIN, INT_MAX);
    d.seconds_left = left < 0 ? 0 : left * 60;
    d.node_name = dorinfo_n(base_name(r.file()));
    d.node = dorinfo_node(d.node_name, node_from_name::digits);
}

bool integer(const std::string &text)
{
    return parse_number(text, LLONG_MIN, LLONG_MAX).has_value();
}

struct kind_entry {
    dropfile_kind kind;
    const char *name; // as in messages
    bool (*named)(const std::string &base);
    bool (*sniff)(const std::vector<std::string> &lines);
    void (*parse)(const reader &r, dropfile &d);
};

const kind_entry kinds[] = {
    {dropfile_kind::door32_sys, "DOOR32.SYS",
     [](const std::string &b) { return ::strcasecmp(b.c_str(), "DOOR32.SYS") == 0; },
     [](const std::vector<std::string> &l) {
         return l.size() >= 2 && l[0].size() == 1 && l[0][0] >= '0' && l[0][0] <= '2' &&
                integer(l[1]);
     },
     door32_sys},
    {dropfile_kind::door_sys, "DOOR.SYS",
     [](const std::string &b) { return ::strcasecmp(b.c_str(), "DOOR.SYS") == 0; },
     [](const std::vector<std::string> &l) { return !l.empty() && com_port(l[0]).has_value(); },
     door_sys},
    {dropfile_kind::dorinfo_def, "DORINFOn.DEF",
     [](const std::string &b) { return !dorinfo_n(b).empty(); },
     [](const std::vector<std::string> &l) { return l.size() >= 4 && com_port(l[3]).has_value(); },
     dorinfo_def},
};

} // namespace

std::int16_t dorinfo_node(const std::string &n, node_from_name rule)
{
    if (n.size() == 1 && n[0] >= '1' && n[0] <= '9')
        return static_cast<std::int16_t>(n[0] - '0');
    if (rule == node_from_name::letters && n.size() == 1 &&
        std::isalpha(static_cast<unsigned char>(n[0])))
        return static_cast<std::int16_t>(std::toupper(static_cast<unsigned char>(n[0])) - 'A' + 10);
    if (rule == node_from_name::hex && !n.empty() && n.size() <= 3 &&
        n.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
        return static_cast<std::int16_t>(std::stoi(n, nullptr, 16));
    return 0;
}

dropfile parse_dropfile(std::string_view bytes, const std::string &name)
{
    std::vector<std::string> lines = split_lines(bytes);
    std::string base = base_name(name);
    const kind_entry *kind = nullptr;
    for (const kind_entry &k : kinds)
        if (k.named(base))
            kind = &k;
    for (const kind_entry &k : kinds)
        if (!kind && k.sniff(lines))
            kind = &k;
    if (!kind) {
        std::string known;
        for (const kind_entry &k : kinds)
            known += (known.empty() ? "" : ", ") + std::string(k.name);
        throw dropfile_error{name + ": not a drop file of a kind bbshost reads (" + known +
                             "); its first line is '" + shown(lines.empty() ? "" : lines[0]) + "'"};
    }
    dropfile d;
    d.kind = kind->kind;
    d.name = name;
    // A DORINFOn.DEF is named as found: its n is the node.
    bool own_name = kind->kind == dropfile_kind::dorinfo_def && kind->named(base);
    kind->parse(reader(name, own_name ? base : kind->name, lines), d);
    if (d.alias.empty())
        d.alias = d.user_name;
    return d;
}

dropfile read_dropfile(const std::string &path)
{
    // What the package named it may differ in case from what it wrote.
    std::string found = path;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        std::string other = node::find_any_case(path);
        if (!other.empty())
            found = other;
    }
    std::string why;
    auto bytes = read_sysop_file(found, dropfile_size_limit, why);
    if (!bytes)
        throw dropfile_error{path + ": the drop file " + why};
    return parse_dropfile(*bytes, found);
}

namespace
{

// Is the tty on fd the package's own controlling terminal rather than one
// made for the door?
bool package_terminal(int fd)
{
    if (!::isatty(fd))
        return false;
    // A pty made for the door is the terminal of a session the package
    // started for it: bbshost or its shell leads it. Its own terminal is
    // the one of a session the package itself is in, led further up.
    pid_t session = ::getsid(0), parent = ::getppid();
    return ::tcgetsid(fd) == session && ::getsid(parent) == session && parent != session;
}

bool open_socket(int fd)
{
    struct stat st;
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

[[noreturn]] void bad_handle(const dropfile &d, int fd, const char *what)
{
    throw dropfile_error{
        d.name + ": DOOR32.SYS line 2 (comm or socket handle) " + std::to_string(d.handle) +
        (::fcntl(fd, F_GETFD) < 0 ? " is not open" : what) + " (-1 or 0 for a door on stdio)"};
}

} // namespace

channel choose_channel(const dropfile &d, int stdin_fd, door_io io)
{
    channel ch;
    if (d.kind != dropfile_kind::door32_sys || io == door_io::stdio) {
        if (io == door_io::handle)
            throw dropfile_error{d.name + ": --io handle: a " +
                                 (d.kind == dropfile_kind::door_sys ? "DOOR.SYS" : "DORINFOn.DEF") +
                                 " gives no socket handle"};
        return ch; // DOOR.SYS and DORINFOn.DEF doors talk on stdin/stdout
    }
    struct stat in {
    };
    bool in_ok = ::fstat(stdin_fd, &in) == 0;
    bool own_tty = package_terminal(stdin_fd);
    bool caller_on_stdin =
        in_ok && ((::isatty(stdin_fd) && !own_tty) || S_ISFIFO(in.st_mode) || S_ISSOCK(in.st_mode));
    int fd = d.handle == 0 ? stdin_fd : static_cast<int>(d.handle);
    bool live_socket = d.handle >= 0 && open_socket(fd);
    bool read_socket;
    if (io == door_io::handle) {
        if (d.handle < 0)
            throw dropfile_error{d.name + ": --io handle: DOOR32.SYS line 2 (comm or socket "
                                          "handle) is -1: no socket was handed down"};
        read_socket = true;
    } else if (d.handle < 0 || (d.handle == 0 && !live_socket)) {
        read_socket = false; // -1, or 0 for the door's own stdin
    } else if (d.comm_type == 0 && caller_on_stdin) {
        // The package may have put the same caller on stdin too; two
        // readers would split the keys between them.
        read_socket = false;
    } else {
        // The package's own terminal with no live socket is a sysop trying
        // the door at a console.
        read_socket = !(own_tty && !live_socket);
    }
    if (!read_socket) {
        if (live_socket && fd != stdin_fd && ::isatty(stdin_fd) && io == door_io::choose)
            ch.note = "the caller may be on the pty on stdin and on socket handle " +
                      std::to_string(d.handle) +
                      " both: stdin is read; give --io handle (io = "
                      "handle) if the package does not relay the socket";
        return ch;
    }
    if (!live_socket)
        bad_handle(d, fd, " is not a socket");
    if (caller_on_stdin && fd != stdin_fd && ::isatty(stdin_fd) && io == door_io::choose)
        ch.note = "the caller may be on the pty on stdin and on socket handle " +
                  std::to_string(d.handle) +
                  " both: the socket is read; give --io stdio (io = stdio) if the package relays "
                  "it to the pty";
    ch.socket_fd = fd;
    ch.telnet = d.comm_type != 1;
    return ch;
}

int connect_back(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        std::string why = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        throw dropfile_error{"--connect " + std::to_string(port) +
                             ": nothing to connect to on 127.0.0.1:" + std::to_string(port) + " (" +
                             why + ")"};
    }
    return fd;
}

} // namespace bbshost
