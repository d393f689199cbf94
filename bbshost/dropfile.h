// Drop files, so that a Linux BBS package can run the plug-ins as doors:
// DOOR32.SYS (11 lines) and DOOR.SYS (31 or 52 lines), as packages really
// write them.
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

enum class dropfile_kind { door32_sys, door_sys };

struct dropfile {
    dropfile_kind kind = dropfile_kind::door32_sys;
    std::string user_name; // at most 36 characters
    std::string alias;     // the user name when the file has none
    std::int16_t node = 1;
    bool ansi = true;
    bool rip = false;
    bool telnet = false;
    int socket_fd = -1; // the caller's socket; -1: the caller is on stdin/stdout
};

// Reads FILE (found whatever the case of its name). The kind comes from the
// name DOOR32.SYS or DOOR.SYS, else from the first line. Throws dropfile_error.
dropfile read_dropfile(const std::string &path);
// The same from the file's bytes; name is used in messages and for the kind.
dropfile parse_dropfile(std::string_view bytes, const std::string &name);

} // namespace bbshost
