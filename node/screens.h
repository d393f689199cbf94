// Screen files of the BBS: where a screen name leads, and the file found
// as DOS would find it. The runtime shows screens from here and the session
// asks here whether the menu screen is there, so both find the same file.
#pragma once

#include <string>
#include <string_view>

#include "node/dos_path.h"
#include "node/node_run.h"

namespace node
{

// The DOS path of a screen: in the node run's text folder unless the name
// carries a path, with extension (".ANS") unless it has one.
std::string screen_dos_path(const node_run &run, std::string_view name, const char *extension);

// Opens the screen at dos_path for reading, found whatever the case of its
// name (screens unpacked on Linux often have lower-case names): a
// descriptor, or -1 when it is missing or not a regular file.
int open_screen(const node::drive_table &drives, const std::string &dos_path);

} // namespace node
