// Drop files. Line ends LF or CR LF, a final newline or none, blanks around
// a value: all as packages write them. One table of the kinds: how a file
// of each is named, how its lines look, and how it is read.
#include "bbshost/sysop/dropfile.h"

#include <cctype>
#include <climits>
#include <optional>
#include <strings.h>
#include <sys/stat.h>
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
    r.text(4, "BBS software");
    r.number(5, "user record number", -1, INT_MAX);
    d.user_name = r.name(6, "real name", false);
    d.alias = r.name(7, "alias", true);
    r.number(8, "security level", -1, INT_MAX);
    r.number(9, "time left", INT_MIN, INT_MAX);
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
    graphics(r, d);
    if (r.count() < 31)
        r.text(static_cast<int>(r.count()) + 1, "one of the 31 every DOOR.SYS has");
    d.alias = r.count() >= 36 ? r.name(36, "alias", true) : "";
}

// The node of DORINFOn.DEF: 1-9, then A-Z for 10-35; 1 for another name.
std::int16_t dorinfo_node(const std::string &base)
{
    if (base.size() == 12 && ::strncasecmp(base.c_str(), "DORINFO", 7) == 0) {
        unsigned char n =
            static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(base[7])));
        if (n >= '1' && n <= '9')
            return static_cast<std::int16_t>(n - '0');
        if (n >= 'A' && n <= 'Z')
            return static_cast<std::int16_t>(n - 'A' + 10);
    }
    return 1;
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
    d.user_name = last.empty() ? first : first + " " + last;
    long long g = r.number(10, "graphics", 0, 3);
    d.ansi = g != 0;
    d.rip = g == 3;
    r.number(11, "security level", -1, INT_MAX);
    r.number(12, "minutes left", INT_MIN, INT_MAX);
    d.node = dorinfo_node(base_name(r.file()));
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
     [](const std::string &b) {
         return b.size() == 12 && ::strncasecmp(b.c_str(), "DORINFO", 7) == 0 &&
                std::isalnum(static_cast<unsigned char>(b[7])) &&
                ::strcasecmp(b.c_str() + 8, ".DEF") == 0;
     },
     [](const std::vector<std::string> &l) { return l.size() >= 4 && com_port(l[3]).has_value(); },
     dorinfo_def},
};

} // namespace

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

channel choose_channel(const dropfile &d, int stdin_fd)
{
    channel ch;
    if (d.kind != dropfile_kind::door32_sys)
        return ch; // DOOR.SYS and DORINFOn.DEF doors talk on stdin/stdout
    struct stat in {
    };
    bool caller_on_stdin = ::fstat(stdin_fd, &in) == 0 &&
                           (::isatty(stdin_fd) || S_ISFIFO(in.st_mode) || S_ISSOCK(in.st_mode));
    // Comm type 0 with a live handle: the package may have put the same
    // caller on stdin too; two readers would split the keys between them.
    if (d.comm_type == 0 && caller_on_stdin) {
        if (d.handle > 0)
            ch.note = "DOOR32.SYS comm type 0: the caller is on stdin; handle " +
                      std::to_string(d.handle) + " is not read";
        return ch;
    }
    int fd = d.handle == 0 ? stdin_fd : static_cast<int>(d.handle);
    if (d.handle < 0 || (d.handle == 0 && !S_ISSOCK(in.st_mode)))
        return ch; // -1, or 0 for the door's own stdin
    std::string line2 = d.name + ": DOOR32.SYS line 2 (comm or socket handle) ";
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw dropfile_error{line2 + std::to_string(d.handle) +
                             " is not open (-1 or 0 for a door on stdio)"};
    if (!S_ISSOCK(st.st_mode))
        throw dropfile_error{line2 + std::to_string(d.handle) +
                             " is not a socket (-1 or 0 for a door on stdio)"};
    ch.socket_fd = fd;
    ch.telnet = d.comm_type != 1;
    return ch;
}

} // namespace bbshost
