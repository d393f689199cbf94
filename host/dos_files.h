// What the DOS file routines remember during a run.
#pragma once

#include <map>
#include <string>

#include "node/shared_file.h"

namespace host
{

struct file_records {
    // A file made by creat: written under a private name, renamed over
    // its own name at close.
    struct creation {
        std::string private_path, path;
        bool failed = false; // a write failed or fell short
    };
    std::map<int, creation> created;                 // by DOS handle
    std::map<int, std::string> opened;               // DOS handle -> native path
    std::map<std::string, node::file_identity> read; // native path -> the file read there

    file_records() = default;
    file_records(const file_records &) = delete;
    file_records &operator=(const file_records &) = delete;
    // A file never closed was never whole.
    ~file_records();
};

} // namespace host
