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
    std::int16_t node = 1;
    bool ansi = true;
    bool rip = false;
    int comm_type = 0;     // DOOR32.SYS line 1: 0 local, 1 serial, 2 telnet
    long long handle = -1; // DOOR32.SYS line 2; -1 for the other kinds
};

// Reads FILE (found whatever the case of its name; a regular file of at
// most 64 KB). The kind comes from the name DOOR32.SYS, DOOR.SYS or
// DORINFOn.DEF, else from what the lines look like. Throws dropfile_error.
dropfile read_dropfile(const std::string &path);
// The same from the file's bytes; name is used in messages and for the kind.
dropfile parse_dropfile(std::string_view bytes, const std::string &name);

// How the door reaches its caller.
struct channel {
    int socket_fd = -1; // -1: stdin and stdout
    bool telnet = false;
    std::string note; // for the sysop, when the file's handle was passed over
};

// The channel from what the door was really given: for comm type 0 a
// caller on stdin_fd (a tty, a pty or a pipe) wins over the handle, which
// some packages hand down beside it; otherwise a handle that names an open
// socket is the way, and -1 or 0 mean stdio. Throws dropfile_error for a
// handle that is needed and is no socket.
channel choose_channel(const dropfile &d, int stdin_fd);

} // namespace bbshost
