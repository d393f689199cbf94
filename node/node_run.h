// One node run: who is on, which node of how many, where the BBS's drives
// are, how the caller is reached and what is recorded. bbshost fills it from
// options, the config file and drop files; the runtime runs a plug-in from
// it; a plug-in given by path gets it as its context file.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cstdint>

namespace node
{

// The caller's user record as the host data gives it to the plug-ins: the
// name fields are 36 raw bytes each, kept exactly.
struct user_fields {
    char user_name[36];
    char user_alt_name[36];
    std::uint32_t user_flags;
};

struct node_run {
    // host data
    user_fields user{};
    std::int16_t node = 1;
    std::int16_t nodes = 1;
    std::string system_dir = "C:\\PB\\";
    std::vector<std::pair<char, std::string>> drives; // letter, native folder
    std::string text_dir; // DOS path of the screens; empty: system_dir + "TEXT\"
    bool rip = false;
    std::string multitasker = "none"; // the emulated PC's profile, by its name

    // the caller
    std::string charset = "utf8";     // utf8 or cp437
    bool ansi = true;                 // the caller's terminal shows ANSI
    int socket_fd = -1;               // the caller's socket; -1: stdin/stdout
    bool telnet = false;              // the socket speaks telnet
    std::optional<std::string> input; // scripted keys
    std::string peer;                 // where the caller is from, for who's online
    int relay_fd = -1;                // a plug-in process: its end of the host's relay
    bool signals_held = false;        // a plug-in process: its hang-up signals come held

    // what is recorded
    std::string trace_path;        // one line per call, appended
    std::string caller_log_path;   // the raw bytes the plug-in printed, appended
    std::string local_screen_path; // the node's local screen, kept across runs
};

// The context file that hands a node run down to a plug-in started as a
// process of its own, named by this environment variable; the outcome of
// the run comes back in the file named by outcome_path.
constexpr const char *context_variable = "JOIN_HOST_CONTEXT";

bool write_context(const node_run &run, const std::string &outcome_path, const std::string &path);
// Gives nothing, and says why in error, for a missing or damaged file.
std::optional<node_run> read_context(const std::string &path, std::string &outcome_path,
                                     std::string &error);

// How a plug-in run as a process of its own ended, handed back to bbshost
// in the outcome file: one word a line.
struct run_end {
    bool logoff = false;      // menu function 9
    bool hung_up = false;     // the caller was gone where the plug-in waited
    bool interrupted = false; // Ctrl-C ended it
};
void write_outcome(const std::string &path, const run_end &end);
// Nothing ended so for a missing file.
run_end read_outcome(const std::string &path);

} // namespace node
