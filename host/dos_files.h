// What the DOS file routines remember during a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "node/shared_file.h"

namespace host
{

struct file_records {
    // A file opened for reading, read ahead: the DOS reads are served from
    // bytes, refilled with one read each time they run out.
    struct read_ahead {
        int fd = -1;
        std::string native; // the file's path, for the replaced-file check
        std::unique_ptr<char[]> bytes;
        std::size_t at = 0, end = 0;
        bool whole = false; // the file ended within bytes: nothing more to read
        long length = -1;   // the file's length, when it fitted whole at open
    };
    // The names of one folder that have one extension, from one listing, for
    // existence tests: a node tests only the names of its own extension, so
    // what is kept follows its inbox, not the folder. Each name is answered
    // from it at most once, and no answer crosses a wait (forget).
    struct name_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const
        {
            return std::hash<std::string_view>{}(s);
        }
    };
    // The hashes of the names a listing has answered, in one flat table: a
    // scan answers thousands. Two names of one hash count as one, which
    // costs only a look more at the second.
    class answered_names
    {
      public:
        bool insert(std::string_view name); // false: answered before
        void clear() { *this = {}; }

      private:
        bool place(std::uint64_t hash);
        std::vector<std::uint64_t> slots_; // 0: free
        std::size_t count_ = 0;
    };
    enum class listed : unsigned char { regular, unknown }; // unknown: the type not given
    using name_map = std::unordered_map<std::string, listed, name_hash, std::equal_to<>>;
    struct listing {
        std::string folder, extension;
        int tests = 0;           // existence tests asked since the last wait
        bool fresh = false;      // names is the folder as listed, with the run's own changes
        bool unlistable = false; // the folder cannot be listed: test each name
        bool remote = false;     // on a network share: listed at the first test
        bool share_checked = false;
        name_map names;          // the regular files and those of a type not given
        answered_names answered; // a name tested again is looked at again
        void forget();
    };
    // Files made by creat, by DOS handle: they get their names at close, and
    // one never closed is never seen. Each owns its descriptor.
    std::map<int, node::whole_file> created;
    std::map<int, read_ahead> buffered;              // by DOS handle
    std::map<std::string, listing> listings;         // by native folder + "/*" + extension
    listing *last_listing = nullptr;                 // the one the last test used
    std::map<int, std::string> opened;               // DOS handle -> native path
    std::map<std::string, node::file_identity> read; // native path -> the file read there

    // The run waited (a delay, a key, a line, the pause): what another node
    // did meanwhile is news, so no listing answers from before.
    void waited();
};

} // namespace host
