// DOS paths on Linux: X:\DIR\NAME.EXT through a table of drives.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host
{

class drive_table
{
  public:
    // Maps drive letter (any case) to a native folder. False for a letter
    // that is not A-Z or an empty folder.
    bool add(char letter, std::string native_root);
    bool empty() const { return roots_.empty(); }
    std::optional<std::string> root(char letter) const;

    // The native path of a DOS path, or nothing for an unmapped drive or a
    // path that is not one. Directories are matched without regard to case
    // (each resolved once); the file name is taken in upper case. ".." stops
    // at the drive's root. A path without a drive is on C:.
    std::optional<std::string> map(std::string_view dos_path) const;

  private:
    // The entry of dir matching name in any case, from dir's listing: taken
    // once, and again when it lacks name (the folder may be new).
    std::string entry(const std::string &dir, const std::string &name) const;

    std::map<char, std::string> roots_;
    mutable std::map<std::string, std::string> resolved_; // native dir + '/' + upper name
    mutable std::map<std::string, std::vector<std::string>> listed_; // native dir -> entries
};

// The native path of the file whose name equals that of path without
// regard to case, in path's folder; an exact match wins. Empty when there
// is none.
std::string find_any_case(const std::string &path);

// The names in a native folder, "." and ".." among them, in the order the
// folder gives them; none for a folder that cannot be read.
std::vector<std::string> folder_names(const std::string &dir);

// A file name's extension as DOS sees it: from its last dot on, the dot
// included; empty for a name without one.
std::string_view dos_extension(std::string_view name);

// "C=/srv/bbs" as given to --drive and in the config file.
bool parse_drive(std::string_view text, char &letter, std::string &root);

} // namespace host
