// The sysop's own files (config file, drop files, the run's logs): read
// whole up to a limit, never blocking on a FIFO; and text from them made
// safe to echo in a message on the sysop's terminal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bbshost
{

constexpr std::size_t config_size_limit = 256 * 1024;
constexpr std::size_t dropfile_size_limit = 64 * 1024;

// The bytes of a regular file of at most limit bytes (or of /dev/null, the
// customary "no file"). Nothing, and why in error ("cannot be read: ...",
// "is a folder, not a file", "is larger than 64 KB"), for anything else.
std::optional<std::string> read_sysop_file(const std::string &path, std::size_t limit,
                                           std::string &error);

// Text from a file or an option as it may stand between quotes in a
// message: bytes outside 0x20-0x7E as \xNN, so no escape sequence
// reaches the terminal, and cut after most characters.
std::string shown(std::string_view text, std::size_t most = 60);

// Checks that path can take the lines of a run before the run starts: a
// regular file that looks_right accepts (from its first 4 KB), or no file
// yet. The test writes nothing and never blocks. Gives why not, or ""; kind
// names what the file should be ("a trace").
std::string check_output_file(const std::string &path, bool (*looks_right)(std::string_view head),
                              const char *kind);

} // namespace bbshost
