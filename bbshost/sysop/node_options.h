// What a sysop tells bbshost about one node run: from options and the
// config file, checked before anything runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bbshost/sysop/config.h"
#include "bbshost/sysop/dropfile.h"
#include "bbshost/sysop/settings.h"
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
    std::string user_text, alias_text;       // as given, before the charset is known
    std::set<std::string> given;             // the options given, "--node" ...
    std::int16_t node_offset = 0;            // added to the drop file's node
    door_io io = door_io::choose;            // --io, io
    int connect_port = 0;                    // --connect: the caller connects there
    std::optional<node_from_name> name_rule; // how DORINFOn.DEF names say the node
    std::string log_path;                    // the sysop's notes (--log, or the config's log)
    std::optional<int> lease;                // the config's lease, in seconds
    session_settings session;                // [session] and its options
    serve_settings serve;                    // [serve] and its options
    bool json = false;                       // status --json
    bool whole_bbs = false;                  // serve, status: the BBS is named, not guessed

    // Filled by complete_node_options:
    std::optional<config_file> config;     // the config file read, if any
    std::optional<bbshost::dropfile> door; // the drop file read, if any
    // Where each setting came from, by its key, for messages: "--system-dir"
    // or "FILE:LINE: system-dir".
    std::map<std::string, std::string> origin;
    std::vector<std::string> notes; // for the sysop, not the caller (see sysop_note)
};

// A bad option: the message says which and why; bbshost exits 2.
struct usage_error {
    std::string message;
};

// Parses the options of a verb from args[first], as the table of settings
// has them; for run it stops at "--", taking the rest as the plug-in and
// its arguments. Throws usage_error.
node_options parse_options(const std::vector<std::string> &args, size_t first, verb v);
// The options of run.
inline node_options parse_node_options(const std::vector<std::string> &args, size_t first,
                                       bool plugin_follows)
{
    return parse_options(args, first, plugin_follows ? verb_run : verb_session);
}

// Takes what options left unset from the drop file (--dropfile), then from
// the config file (--config FILE, else bbshost.conf in the current folder
// when there is one; a drop file needs one), then the defaults; options
// always win. The caller of a drop file is a BBS caller: CP437 unless
// --charset or the config says otherwise. Names are made CP437 and cut to
// their field. Throws usage_error naming the file and line of a bad value.
void complete_node_options(node_options &o);
// Only the config file's part of that; only one section's keys when only
// names one. Throws usage_error.
void complete_from_config(node_options &o, const config_file &f, std::string_view only = {});

// The join folder a session runs with, checked as the node's folders are:
// a DOS path on a mapped drive.
void check_join_dir(const node_options &o);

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

// Does head (the start of a file) look like a caller log?
bool looks_like_caller_log(std::string_view head);

} // namespace bbshost
