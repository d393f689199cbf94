// What a sysop tells bbshost about one node run: from options and the
// config file, checked before anything runs.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bbshost/config.h"
#include "bbshost/dropfile.h"
#include "node/node_run.h"

namespace bbshost
{

struct node_options {
    node::node_run context;           // host data and the caller's channel
    std::vector<std::string> plugin; // PLUGIN [ARGS...]
    std::string dropfile;
    std::string config_path;
    bool user_set = false;
    bool alias_set = false;
    std::set<std::string> given; // the options given, "--node" ...

    // Filled by complete_node_options:
    std::optional<config_file> config;     // the config file read, if any
    std::optional<bbshost::dropfile> door; // the drop file read, if any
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
// when there is one), then the defaults; options always win. The caller of
// a drop file is a BBS caller: CP437 unless --charset or the config says
// otherwise. Throws usage_error naming the file and line of a bad value.
void complete_node_options(node_options &o);

// "\r", "\x1b", "\\" and the other C escapes of --input.
std::optional<std::string> unescape(const std::string &text);

// Checked numbers: nothing when text is not a whole number in [low, high].
std::optional<long long> parse_number(const std::string &text, long long low, long long high);

// A 36-byte name field from a name; nothing when it is longer than 36.
std::optional<std::string> name_field(const std::string &name);

} // namespace bbshost
