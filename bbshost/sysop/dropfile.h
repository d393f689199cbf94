// Drop files, so that a Linux BBS package can run the plug-ins as doors:
// DOOR32.SYS (11 lines), DOOR.SYS (31 or 52 lines) and DORINFOn.DEF (13
// lines), as packages really write them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bbshost
{

// A drop file that cannot be used: the message names the file and the line.
struct dropfile_error {
    std::string message;
};

enum class dropfile_kind { door32_sys, door_sys, dorinfo_def };

struct dropfile {
    dropfile_kind kind = dropfile_kind::door32_sys;
    std::string name;      // the file, for messages
    std::string user_name; // as the file has it; the host cuts it to its field
    std::string alias;     // the user name when the file has none
    std::int16_t node = 1; // 0: the file does not say (see dorinfo_node)
    std::string node_name; // DORINFOn.DEF: the n of its name; "" for another name
    bool ansi = true;
    bool rip = false;
    int comm_type = 0;           // DOOR32.SYS line 1: 0 local, 1 serial, 2 telnet
    long long handle = -1;       // DOOR32.SYS line 2; -1 for the other kinds
    std::string software;        // DOOR32.SYS line 4 (BBS software); "" for the other kinds
    long long seconds_left = -1; // the time left; -1: the file does not say
};

// Reads FILE (found whatever the case of its name; a regular file of at
// most 64 KB). The kind comes from the name DOOR32.SYS, DOOR.SYS or
// DORINFOn.DEF, else from what the lines look like. Throws dropfile_error.
dropfile read_dropfile(const std::string &path);
// The same from the file's bytes; name is used in messages and for the kind.
dropfile parse_dropfile(std::string_view bytes, const std::string &name);

// How a package numbers DORINFOn.DEF beyond 9: by the name alone only
// 1-9 are sure; hex is DORINFO%X (16 is DORINFO10.DEF), letters A-Z for
// 10-35.
enum class node_from_name { digits, hex, letters };
// The node the n of a DORINFOn.DEF name gives by rule, or 0.
std::int16_t dorinfo_node(const std::string &n, node_from_name rule);

// The sysop's choice of the door's I/O (--io): as the drop file and the
// descriptors say, stdin/stdout, or the socket handle.
enum class door_io { choose, stdio, handle };

// How the door reaches its caller.
struct channel {
    int socket_fd = -1; // -1: stdin and stdout
    bool telnet = false;
    std::string note; // for the sysop, when the caller was on two ways
};

// The channel from what the door was really given. --io decides when
// given. Otherwise for comm type 0 a caller on stdin_fd (a pty or a pipe)
// wins over the handle, which some packages hand down beside it; a handle
// that names an open socket is the way, and -1 or 0 mean stdio. A tty on
// stdin that is the package's own terminal is no caller when there is a
// socket. Throws dropfile_error for a handle that is needed and is no
// socket.
channel choose_channel(const dropfile &d, int stdin_fd, door_io io = door_io::choose);

// ENiGMA's socket doors: the caller is a connection to PORT on loopback.
// Throws dropfile_error when nobody listens there.
int connect_back(int port);

} // namespace bbshost
