// Runs a plug-in in-process for one node: a temporary folder as drive C:, a
// scripted caller, a virtual clock, an emulated PC and the trace in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/runtime.h"

namespace harness
{

// A temporary BBS folder mapped as drive C:, removed at the end. It starts
// with the folders PB (system), PB/TEXT (screens) and JOIN.
class temp_bbs
{
  public:
    temp_bbs();
    ~temp_bbs();
    temp_bbs(const temp_bbs &) = delete;
    temp_bbs &operator=(const temp_bbs &) = delete;

    const std::string &root() const { return root_; }
    std::string native(std::string_view relative) const; // root + "/" + relative
    void write(std::string_view relative, std::string_view bytes) const;
    std::optional<std::string> read(std::string_view relative) const;
    bool exists(std::string_view relative) const;
    std::vector<std::string> list(std::string_view relative_dir) const; // sorted names

  private:
    std::string root_;
};

// A 36-byte name field: the text, then NULs (or what fill gives).
std::string name_field(std::string_view name, char fill = '\0');

// One node run as a test sets it up: the node run itself (node 1 of 4,
// drive C: the temporary BBS, `input` the caller's keys), with the names as
// text, and what only tests have.
struct run_options : node::node_run {
    run_options() { nodes = 4; }

    std::string user_name = "JOHN DOE";       // made into a 36-byte field
    std::string user_alt_name = "JD";         // the same
    std::optional<std::string> raw_user_name; // exactly 36 bytes, when set
    std::optional<std::string> raw_alt_name;  // exactly 36 bytes, when set
    std::uint32_t flags = 0;
    long long keys_after_ms = 0; // keys held back this long after the start
    // What other nodes do while the run waits out a delay (a pop-up hold).
    std::function<void()> during_delay;
    host::failure_hooks fail;
    pc::text_screen *screen = nullptr; // the node's local screen, kept by the test
    std::vector<std::pair<char, std::string>> extra_drives; // beyond C:
};

struct run_result {
    host::outcome outcome;
    std::string printed;            // every byte sent to the caller
    std::vector<std::string> trace; // one line per host call
    long long start_ms = 0;         // virtual clock at start and end
    long long end_ms = 0;

    // The trace lines of calls to name ("unlink" finds "unlink(...) = ...").
    std::vector<std::string> calls(std::string_view name) const;
};

run_result run(host::plugin_main main_routine, const temp_bbs &bbs, const run_options &options,
               const std::vector<std::string> &args);

} // namespace harness
