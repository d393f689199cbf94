// Every setting a sysop gives bbshost, in one table: the option, the config
// file's section and key, the rule its value follows and the help line. The
// option parsers of run, session, serve and status, the config reader and
// each verb's --help are all driven by it.
#pragma once

#include <string>
#include <vector>

namespace bbshost
{

struct node_options;

// The verbs that take options from the table, as bits of a row's verbs.
enum verb : unsigned { verb_run = 1, verb_session = 2, verb_serve = 4, verb_status = 8 };

// What a sysop sets for the node sessions: section [session]. The four
// command lines, when not set, are built from the rest.
struct session_settings {
    std::string join_dir = "C:\\JOIN\\";
    std::string pause = "3"; // seconds joinview shows its notices; 0 waits for a key
    std::string menu = "MENU";
    std::string rip_menu = "MENU"; // empty: joinview gets no RIP screen
    std::string info;              // the ONLINE.PRO info text; empty: where the caller is
    std::vector<std::string> logon, logoff, view, send;
};

// Section [serve]: where and how many callers.
struct serve_settings {
    std::string listen = "127.0.0.1:2323";
    int limit = 0;              // 0: as many as there are nodes
    double idle_minutes = 10;   // 0: no limit
    std::string ssh;            // where SSH callers connect; empty: no SSH
    int ssh_login_seconds = 30; // an SSH client's time to log on
};

struct setting {
    const char *option;  // "--nodes"; null: only in the config file
    const char *section; // "bbs", "session", "serve"; null: only an option
    const char *key;     // the key in section
    const char *value;   // what the value is called in the help ("K"); null: a flag
    const char *help;
    unsigned verbs; // the verbs whose option it is
    bool repeatable;
    // Checks text and keeps it in o. Gives "" or why not, the words that
    // follow the option or key in the message ("takes a whole number...").
    // base: the folder relative paths are taken from ("" for options).
    std::string (*store)(node_options &o, const std::string &text, const std::string &base);
    // Said of the option given to a verb that does not take it, instead of
    // the plain "is not an option of" (null: the plain one).
    const char *refusal = nullptr;
};

extern const std::vector<setting> settings_table;

// The row of an option, or of a section's key; null when there is none.
const setting *option_setting(const std::string &option);
const setting *config_setting(const std::string &section, const std::string &key);

// The help of a verb's options, one line each, from the table.
std::string options_help(verb v);

// Splits a command line of the config file at blanks.
std::vector<std::string> split_command(const std::string &line);

} // namespace bbshost
