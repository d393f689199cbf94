// Drop files. Line ends LF or CR LF, a final newline or none, blanks around
// a value: all as packages write them. A handle on DOOR32.SYS line 2 is a
// socket only when it names an open one.
#include "bbshost/dropfile.h"

#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "bbshost/node_options.h"
#include "node/dos_path.h"

namespace bbshost
{

namespace
{

// Trimming blanks at the end also takes the CR of a CR LF. Empty lines inside the file are kept,
// since a value is known by its line number: "a\r\n\nb\n" gives "a", "" and "b", and the final
// newline adds no fourth line.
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

// Gives the lines by their numbers in the file, from 1, and words every complaint the same way:
// file, kind, line and what the line holds.
class reader
{
  public:
    reader(std::string name, std::string kind, std::vector<std::string> lines)
        : name_(std::move(name)), kind_(std::move(kind)), lines_(std::move(lines))
    {
    }

    size_t count() const { return lines_.size(); }

    [[noreturn]] void fail(int line, const char *what, const std::string &why) const
    {
        throw dropfile_error{name_ + ": " + kind_ + " line " + std::to_string(line) + " (" + what +
                             ") " + why};
    }

    // The reference is into lines_, so it lasts as long as the reader. An empty line is present
    // and comes back as "".
    const std::string &text(int line, const char *what) const
    {
        if (line > static_cast<int>(lines_.size()))
            fail(line, what,
                 "is missing: the file ends after line " + std::to_string(lines_.size()));
        return lines_[line - 1];
    }

    // Decimal only: a leading zero is no octal number in a drop file.
    long long number(int line, const char *what, long long low, long long high) const
    {
        const std::string &t = text(line, what);
        // Where the digits start. A lone "-" leaves this at 0, so the test below meets the sign as
        // a non-digit and refuses it.
        size_t digits = t.size() > 1 && t[0] == '-' ? 1 : 0;
        std::optional<long long> n;
        if (t.size() > digits && t.find_first_not_of("0123456789", digits) == std::string::npos) {
            // Zeros in front are dropped before parse_number: "0042" is read as "42" and "-007" as
            // "-7". All zeros leave nothing to parse and are 0 at once.
            size_t first = t.find_first_not_of('0', digits);
            n = first == std::string::npos
                    ? 0
                    : parse_number(t.substr(0, digits) + t.substr(first), low, high);
            // The 0 taken at once above has not met the limits yet: a node number of "0", with low
            // at 1, is refused here.
            if (n && (*n < low || *n > high))
                n.reset();
        }
        if (!n)
            fail(line, what,
                 "must be a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + t + "'");
        return *n;
    }

    // The limit counts bytes, after split_lines has trimmed the blanks. A longer name is refused,
    // not cut.
    std::string name(int line, const char *what, bool may_be_empty) const
    {
        const std::string &t = text(line, what);
        if (t.empty() && !may_be_empty)
            fail(line, what, "is empty");
        if (t.size() > 36)
            fail(line, what, "is longer than 36 characters");
        return t;
    }

  private:
    std::string name_, kind_;
    std::vector<std::string> lines_;
};

// DOOR32.SYS: 1 comm type, 2 handle, 3 baud, 4 BBS software, 5 user record,
// 6 real name, 7 alias, 8 security level, 9 time left (minutes, or seconds
// from some packages), 10 emulation, 11 node.
dropfile door32_sys(const reader &r)
{
    // The lines are read in order, so the first bad one is reported. Numbers whose result is
    // dropped are still checked for form and range.
    dropfile d;
    d.kind = dropfile_kind::door32_sys;
    long long comm = r.number(1, "comm type", 0, 2);
    long long handle = r.number(2, "comm or socket handle", -1, 1 << 20);
    r.number(3, "baud rate", 0, 1LL << 31);
    r.text(4, "BBS software");
    r.number(5, "user record number", -1, 1LL << 31);
    d.user_name = r.name(6, "real name", false);
    d.alias = r.name(7, "alias", true);
    // So alias is filled whenever user_name is, and users of the struct need no fallback.
    if (d.alias.empty())
        d.alias = d.user_name;
    r.number(8, "security level", -1, 1LL << 31);
    r.number(9, "time left", -(1LL << 31), 1LL << 31);
    long long emulation = r.number(10, "emulation", 0, 4);
    d.node = static_cast<std::int16_t>(r.number(11, "node number", 1, 32767));

    // Emulation 0 is plain text and the other values mean ANSI; 3 sets both ansi and rip.
    d.ansi = emulation != 0;
    d.rip = emulation == 3;
    // -1 and 0 are how packages say "stdio"; comm type 0 with a real socket
    // is a telnet caller all the same.
    if (handle > 0) {
        // fstat asks about this process's own descriptors, so the handle must have been inherited
        // open from the package.
        struct stat st;
        if (::fstat(static_cast<int>(handle), &st) != 0)
            r.fail(2, "comm or socket handle",
                   std::to_string(handle) + " is not open (-1 or 0 for a door on stdio)");
        if (!S_ISSOCK(st.st_mode))
            r.fail(2, "comm or socket handle",
                   std::to_string(handle) + " is not a socket (-1 or 0 for a door on stdio)");
        // With handle -1 or 0 this is skipped: socket_fd stays -1 and telnet false, which stands
        // for a caller on stdin and stdout.
        d.socket_fd = static_cast<int>(handle);
        d.telnet = comm != 1;
    }
    return d;
}

// DOOR.SYS: 1 COM port (COM0: local), 4 node, 10 full name, 20 graphics
// (GR, NG, 7E, RIP), 36 alias in the 52-line form.
dropfile door_sys(const reader &r)
{
    dropfile d;
    d.kind = dropfile_kind::door_sys;
    const std::string &port = r.text(1, "COM port");
    // The size is tested first, so that port[3] exists.
    bool com = port.size() >= 4 && ::strncasecmp(port.c_str(), "COM", 3) == 0 &&
               std::isdigit(static_cast<unsigned char>(port[3]));
    size_t digits = 3;
    // Ends one past the last digit. "COM1" ends the text there, and "COM1:" has just the colon
    // left; both pass, while "COM1:x" is refused.
    while (digits < port.size() && std::isdigit(static_cast<unsigned char>(port[digits])))
        ++digits;
    if (!com || !(digits == port.size() || (digits + 1 == port.size() && port[digits] == ':')))
        r.fail(1, "COM port", "must be COM0: to COM99:, not '" + port + "'");
    d.node = static_cast<std::int16_t>(r.number(4, "node number", 1, 32767));
    d.user_name = r.name(10, "full name", false);
    // A copy, because it is put in upper case below and the reader's lines are const.
    std::string graphics = r.text(20, "graphics");
    for (char &c : graphics)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (graphics == "GR") {
        d.ansi = true;
    } else if (graphics == "NG" || graphics == "7E") {
        d.ansi = false;
    } else if (graphics == "RIP") {
        d.ansi = d.rip = true;
    } else {
        r.fail(20, "graphics", "must be GR, NG, 7E or RIP, not '" + graphics + "'");
    }
    if (r.count() < 31)
        r.text(static_cast<int>(r.count()) + 1, "one of the 31 every DOOR.SYS has");
    d.alias = r.count() >= 36 ? r.name(36, "alias", true) : "";
    if (d.alias.empty())
        d.alias = d.user_name;
    return d; // a DOOR.SYS door talks to its caller on stdin/stdout
}

} // namespace

// The name decides the kind, whatever its case. Any other name leaves it to the first line: "COM"
// at its start means DOOR.SYS, and everything else, an empty file too, is read as DOOR32.SYS.
dropfile parse_dropfile(std::string_view bytes, const std::string &name)
{
    std::vector<std::string> lines = split_lines(bytes);
    std::string base = base_name(name);
    bool door_sys_kind;
    if (::strcasecmp(base.c_str(), "DOOR.SYS") == 0)
        door_sys_kind = true;
    else if (::strcasecmp(base.c_str(), "DOOR32.SYS") == 0)
        door_sys_kind = false;
    else
        door_sys_kind = !lines.empty() && ::strncasecmp(lines[0].c_str(), "COM", 3) == 0;
    // lines is moved away here, so the look at lines[0] has to come before.
    reader r(name, door_sys_kind ? "DOOR.SYS" : "DOOR32.SYS", std::move(lines));
    return door_sys_kind ? door_sys(r) : door32_sys(r);
}

dropfile read_dropfile(const std::string &path)
{
    // What the package named it may differ in case from what it wrote.
    std::string found = path;
    struct stat st;
    // The exact name is tried first, and other cases only when it is not there. If neither is
    // found, opening the path as given fails and the error names it.
    if (::stat(path.c_str(), &st) != 0) {
        std::string other = host::find_any_case(path);
        if (!other.empty())
            found = other;
    }
    std::ifstream in(found, std::ios::binary);
    if (!in)
        throw dropfile_error{path + ": cannot read the drop file"};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return parse_dropfile(bytes.str(), found);
}

} // namespace bbshost
