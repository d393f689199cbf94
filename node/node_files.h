// The files of a node, named in one place: the drive table of a node run,
// made once, and from it the native paths of the node's ONLINE.PRO record
// file, its USERDOES activity file, the lock folder and any DOS folder.
#pragma once

#include <string>

#include "node/dos_path.h"
#include "node/file_layouts.h"
#include "node/node_run.h"

namespace node
{

// The drives of a node run as a table.
node::drive_table drive_table_of(const node_run &run);

class node_files
{
  public:
    explicit node_files(const node_run &run);

    const node::drive_table &drives() const { return drives_; }
    // The native path of a DOS path; "" when its drive is not mapped.
    std::string native(const std::string &dos_path) const;
    // The native folder of a DOS folder (with or without its backslash).
    std::string folder(const std::string &dos_dir) const;
    // ONLINE.PRO and USERDOES.<node> in the system folder.
    std::string online() const;
    std::string activity(int node) const;
    // The node locks live in the system folder, shared by every node like
    // ONLINE.PRO.
    std::string lock_folder() const { return folder(system_dir_); }

  private:
    node::drive_table drives_;
    std::string system_dir_;
};

// A node's local screen file: path itself, or NODE<n> in it when path is a
// folder (one file per node, for a server of many).
std::string local_screen_file(const std::string &path, int node);

} // namespace node
