// The config file of a BBS: what a sysop sets once for every node (node
// count, system folder, drives, screens folder), in INI form. Keys before
// any section, or under [bbs], are the node settings; other sections are
// kept for the parts of bbshost that read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bbshost
{

// A bad config file: the message starts with "FILE:LINE: "; bbshost exits 2.
struct config_error {
    std::string message;
};

struct config_value {
    std::string value;
    int line = 0;
};

struct config_entry {
    std::string section; // lower case; "bbs" for keys before any section
    std::string key;     // lower case
    config_value value;
};

class config_file
{
  public:
    config_file() = default;
    explicit config_file(std::string path) : path_(std::move(path)) {}

    const std::string &path() const { return path_; }
    // The last value of section.key (names in any case), or nothing.
    const config_value *find(std::string_view section, std::string_view key) const;
    // Every value of section.key, in file order (for repeatable keys).
    std::vector<config_value> all(std::string_view section, std::string_view key) const;
    // Every entry of a section, in file order.
    std::vector<config_entry> section(std::string_view section) const;
    const std::vector<config_entry> &entries() const { return entries_; }

    // "FILE:LINE: message", for errors about one value.
    config_error error(int line, const std::string &message) const;
    // An error for the first key of section that is not among known.
    void refuse_unknown_keys(std::string_view section,
                             const std::vector<std::string_view> &known) const;

    // An error for the first section that is not among known (lower case).
    void refuse_unknown_sections(const std::vector<std::string_view> &known) const;

    void add(config_entry entry) { entries_.push_back(std::move(entry)); }
    void add_section(std::string name, int line) { sections_.emplace_back(std::move(name), line); }

  private:
    std::string path_;
    std::vector<config_entry> entries_;
    std::vector<std::pair<std::string, int>> sections_; // [name] lines, lower case
};

// Reads and parses FILE. Throws config_error for a file that cannot be read
// or a line that is not "key = value", "[section]" or a comment.
config_file read_config_file(const std::string &path);
// The same from text, as if read from a file named path.
config_file parse_config_text(std::string_view text, const std::string &path);

// The node settings of the [bbs] section, checked. Folders of drives that
// are not absolute are taken from the config file's own folder.
struct bbs_settings {
    std::optional<std::int16_t> nodes;
    std::optional<std::string> system_dir; // ends with a backslash
    std::optional<std::string> text_dir;   // ends with a backslash
    std::vector<std::pair<char, std::string>> drives;
    std::optional<std::string> charset;      // utf8 or cp437
    std::optional<std::string> multitasker;  // a profile name
    std::optional<std::int16_t> node_offset; // added to a drop file's node
    std::optional<std::string> log;          // the sysop's notes; relative: beside the file
    std::optional<int> lease;                // seconds a node's lease lasts unrefreshed
};

// Throws config_error naming the file and line of an unknown key, a bad
// number, a bad drive or a bad path.
bbs_settings read_bbs_settings(const config_file &config);

// The config file a run reads: FILE given with --config (it must exist),
// else bbshost.conf in the current folder when there is one.
std::optional<config_file> load_config(const std::string &given_path);

// The sections bbshost knows; any other is a misspelling.
extern const std::vector<std::string_view> config_sections;

constexpr const char *default_config_name = "bbshost.conf";

} // namespace bbshost
