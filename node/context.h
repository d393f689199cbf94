// What bbshost hands down to a plug-in process: the host data and how to
// reach the caller, in a small file named by JOIN_HOST_CONTEXT.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"

namespace host
{

constexpr const char *context_variable = "JOIN_HOST_CONTEXT";

struct context {
    user_record user{};
    std::int16_t node = 1;
    std::int16_t nodes = 1;
    std::string system_dir = "C:\\PB\\";
    std::vector<std::pair<char, std::string>> drives;
    std::string text_dir;
    bool rip = false;
    std::string multitasker = "none";
    std::string charset = "utf8";     // utf8 or cp437
    bool ansi = true;                 // the caller's terminal shows ANSI
    int socket_fd = -1;               // the caller's socket; -1: stdin/stdout
    bool telnet = false;              // the socket speaks telnet
    std::optional<std::string> input; // scripted keys
    std::string trace_path;
    std::string caller_log_path;
    std::string local_screen_path;
    std::string outcome_path; // where the run's outcome is written back
};

bool write_context(const context &c, const std::string &path);
// Gives nothing, and says why in error, for a missing or damaged file.
std::optional<context> read_context(const std::string &path, std::string &error);

} // namespace host
