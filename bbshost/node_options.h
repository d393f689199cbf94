// What a sysop tells bbshost about one node run: from options and the
// config file, checked before anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bbshost/config.h"
#include "bbshost/dropfile.h"
#include "node/node_run.h"

namespace bbshost
{

struct node_options {
    node::node_run context;          // host data and the caller's channel
    std::vector<std::string> plugin; // PLUGIN [ARGS...]
    std::string dropfile;
    std::string config_path;
    bool user_set = false;
    bool alias_set = false;
    std::string user_text, alias_text; // as given, before the charset is known
    std::set<std::string> given;       // the options given, "--node" ...
    std::int16_t node_offset = 0;      // added to the drop file's node
    std::string log_path;              // the sysop's notes (--log, or the config's log)
    std::optional<int> lease;          // the config's lease, in seconds

    // Filled by complete_node_options:
    std::optional<config_file> config;                         // the config file read, if any
    std::optional<bbshost::dropfile> door;                     // the drop file read, if any
    std::string system_dir_from = "the default system folder"; // for messages
    std::string text_dir_from = "the text folder";
    std::vector<std::string> notes; // for the sysop, not the caller (see sysop_note)
};

// A bad option: the message says which and why; bbshost exits 2.
struct usage_error {
    std::string message;
};

// Parses options of `run` (and the node options of `session`) from
// args[first]; stops at "--" when plugin_follows, taking the rest as the
// plug-in and its arguments. Throws usage_error.
node_options parse_node_options(const std::vector<std::string> &args, size_t first,
                                bool plugin_follows);

// Takes what options left unset from the drop file (--dropfile), then from
// the config file (--config FILE, else bbshost.conf in the current folder
// when there is one; a drop file needs one), then the defaults; options
// always win. The caller of a drop file is a BBS caller: CP437 unless
// --charset or the config says otherwise. Names are made CP437 and cut to
// their field. Throws usage_error naming the file and line of a bad value.
void complete_node_options(node_options &o);

// The [session] values a session runs with, checked as the node's folders
// are: join_dir a DOS path on a mapped drive, pause a whole number. from_*
// is the option given ("--join-dir"), or empty for the config's key.
void check_session_values(const node_options &o, const std::string &join_dir, bool join_dir_given,
                          const std::string &pause, bool pause_given);

// "\r", "\x1b", "\\" and the other C escapes of --input.
std::optional<std::string> unescape(const std::string &text);

// Checked numbers, decimal only (a leading zero is no octal): nothing when
// text is not a whole number in [low, high].
std::optional<long long> parse_number(const std::string &text, long long low, long long high);

// One rule per kind of value, for options and the config file alike.
constexpr const char node_count_rule[] = "a whole number from 1 to 32767";
std::optional<std::int16_t> parse_node_count(const std::string &text);
constexpr const char node_offset_rule[] = "a whole number from 0 to 32766";
std::optional<std::int16_t> parse_node_offset(const std::string &text);
constexpr const char charset_rule[] = "utf8 or cp437";
bool is_charset(const std::string &text);
constexpr const char dos_folder_rule[] = "a DOS path such as C:\\PB\\";
// The folder with its final backslash; nothing when it is no DOS path.
std::optional<std::string> parse_dos_folder(const std::string &text);

// A 36-byte name field from a name; nothing when it is longer than 36.
std::optional<std::string> name_field(const std::string &name);
// A name as the system keeps it: CP437. On a UTF-8 charset, a name that is
// valid UTF-8 is converted; other bytes are CP437 already.
std::string cp437_name(const std::string &name, bool utf8_charset);

// A note for the sysop ("the caller was logged off"): appended to the log
// file when there is one; else on stderr unless the run is a door, whose
// stderr may be the caller's terminal. Never on the caller's screen.
void sysop_note(const node_options &o, const std::string &text);

// Does head (the start of a file) look like one of ours?
bool looks_like_trace(std::string_view head);
bool looks_like_caller_log(std::string_view head);
bool looks_like_sysop_log(std::string_view head);

} // namespace bbshost
