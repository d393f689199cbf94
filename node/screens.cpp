/*
 * Builds a screen's DOS path from its name, then maps such a path to a native one and opens it,
 * exact spelling first.
 */
#include "node/screens.h"

#include <cerrno>
#include <fcntl.h>

#include "node/shared_file.h"

namespace node
{

std::string screen_dos_path(const node_run &run, std::string_view name, const char *extension)
{
    std::string dos_name(name);
    if (dos_name.find_first_of("\\:/") == std::string::npos) {
        std::string dir = run.text_dir.empty() ? run.system_dir + "TEXT\\" : run.text_dir;
        if (!dir.empty() && dir.back() != '\\')
            dir += '\\';
        dos_name = dir + dos_name;
    }
    size_t last = dos_name.find_last_of("\\:/");
    // The search starts at the last separator, so a dot in a folder does not count: C:\BBS.1\MENU
    // still gets the extension.
    if (dos_name.find('.', last == std::string::npos ? 0 : last) == std::string::npos)
        dos_name += extension;
    return dos_name;
}

int open_screen(const node::drive_table &drives, const std::string &dos_path)
{
    auto native = drives.map(dos_path);
    if (!native)
        return -1;
    int fd = open_regular(*native, O_RDONLY);
    // Only ENOENT leads to the other spelling; a symlink or folder under the exact name fails at
    // once.
    if (fd < 0 && errno == ENOENT) {
        std::string other = node::find_any_case(*native);
        if (!other.empty())
            fd = open_regular(other, O_RDONLY);
    }
    return fd;
}

} // namespace node
