// The sysop's own files (config file, drop files, the run's logs): read
// whole up to a limit, never blocking on a FIFO.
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

// Checks that path can take the lines of a run before the run starts: a
// regular file that looks_right accepts (from its first 4 KB), or no file
// yet. The test writes nothing and never blocks. Gives why not, or ""; kind
// names what the file should be ("a trace").
std::string check_output_file(const std::string &path, bool (*looks_right)(std::string_view head),
                              const char *kind);

} // namespace bbshost
