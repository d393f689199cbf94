// The table of settings, and the help it gives.
#include "bbshost/sysop/settings.h"

#include <filesystem>

#include "bbshost/sysop/node_options.h"
#include "bbshost/sysop/shown.h"
#include "host/pc/pc.h"
#include "node/dos_path.h"

namespace fs = std::filesystem;

namespace bbshost
{

namespace
{

// Masks for the verbs field of the table's rows. options_help tests them with a bitwise and, so a
// new verb needs a bit of its own and a place in the masks whose rows it should take.
constexpr unsigned node_verbs = verb_run | verb_session | verb_serve;
constexpr unsigned all_verbs = node_verbs | verb_status;
constexpr unsigned live_verbs = verb_session | verb_serve;
constexpr unsigned folder_verbs = all_verbs;

// Builds a reason that reads on from the option's or key's name: the rule "stdio or handle" and
// the text "x" give "takes stdio or handle, not 'x'". shown escapes control bytes and cuts a long
// value.
std::string bad(const char *rule, const std::string &text)
{
    return std::string("takes ") + rule + ", not '" + shown(text) + "'";
}

// A path of the sysop's: from the config file, taken from its folder.
std::string beside(const std::string &base, const std::string &path)
{
    fs::path file(path);
    // With no base, or with an absolute path, the text is returned untouched. Otherwise base
    // "/etc/bbs" and path "../logs/a" give "/etc/logs/a". The normalising works on the text alone,
    // so symlinks on the way are not resolved.
    if (base.empty() || file.is_absolute())
        return path;
    return (fs::path(base) / file).lexically_normal().string();
}

// Like the store functions after it, this one checks before it assigns, so a refused value leaves
// o as it was. The range is that of a 16-bit signed integer, which is why the cast below loses
// nothing.
std::string store_node(node_options &o, const std::string &text, const std::string &)
{
    auto n = parse_number(text, -32768, 32767);
    if (!n)
        return bad("a whole number from -32768 to 32767", text);
    o.context.node = static_cast<std::int16_t>(*n);
    return "";
}

// The parser and the wording of its rule are a pair from elsewhere; the message stays true only
// while both are used together.
std::string store_nodes(node_options &o, const std::string &text, const std::string &)
{
    auto n = parse_node_count(text);
    if (!n)
        return bad(node_count_rule, text);
    o.context.nodes = *n;
    return "";
}

std::string store_node_offset(node_options &o, const std::string &text, const std::string &)
{
    auto n = parse_node_offset(text);
    if (!n)
        return bad(node_offset_rule, text);
    o.node_offset = *n;
    return "";
}

// Keeps the raw text without a check. user_set records that a name was given at all, which
// user_text alone could not tell if the name given is empty; store_alias does the same.
std::string store_user(node_options &o, const std::string &text, const std::string &)
{
    o.user_text = text;
    o.user_set = true;
    return "";
}

std::string store_alias(node_options &o, const std::string &text, const std::string &)
{
    o.alias_text = text;
    o.alias_set = true;
    return "";
}

std::string store_flags(node_options &o, const std::string &text, const std::string &)
{
    std::optional<long long> n;
    // Hex is taken only when every character after the prefix is a hex digit, so strtoll reads to
    // the end of the text. The limit of 10 characters means the prefix and eight digits, which
    // fits 32 bits: 0x1F gives 31 and 0xFFFFFFFF gives 4294967295. Anything else, a bare "0x"
    // included, goes to parse_number.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
        text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos &&
        text.size() <= 10)
        n = std::strtoll(text.c_str() + 2, nullptr, 16);
    else
        n = parse_number(text, 0, 0xFFFFFFFFLL);
    if (!n)
        return bad("a number from 0 to 4294967295 (0x prefix for hex)", text);
    o.context.user.user_flags = static_cast<std::uint32_t>(*n);
    return "";
}

// Shared by the system and text folders. What is kept is the form parse_dos_folder returns, not
// the text the sysop typed.
std::string store_folder(std::string &field, const std::string &text)
{
    auto folder = parse_dos_folder(text);
    if (!folder)
        return bad(dos_folder_rule, text);
    field = *folder;
    return "";
}

std::string store_system_dir(node_options &o, const std::string &text, const std::string &)
{
    return store_folder(o.context.system_dir, text);
}

std::string store_text_dir(node_options &o, const std::string &text, const std::string &)
{
    return store_folder(o.context.text_dir, text);
}

std::string store_drive(node_options &o, const std::string &text, const std::string &base)
{
    char letter;
    std::string root;
    if (!node::parse_drive(text, letter, root))
        return bad("LETTER=FOLDER, such as C=/srv/bbs", text);
    // The folder must exist when the setting is read. Passing ec keeps is_directory from throwing,
    // so a folder that cannot be examined is refused with the same message as a missing one.
    std::string folder = beside(base, root);
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return std::string(1, letter) + ": no folder " + shown(folder);
    // Appends instead of replacing, which is why the --drive row is marked repeatable; a second
    // mapping does not remove the first.
    o.context.drives.emplace_back(letter, folder);
    return "";
}

// A flag: its row has a null value name, and the text is ignored.
std::string store_rip(node_options &o, const std::string &, const std::string &)
{
    o.context.rip = true;
    return "";
}

std::string store_charset(node_options &o, const std::string &text, const std::string &)
{
    if (!is_charset(text))
        return bad(charset_rule, text);
    o.context.charset = text;
    return "";
}

std::string store_multitasker(node_options &o, const std::string &text, const std::string &)
{
    // The lookup is used as a check alone, and the name itself is stored. The names in the message
    // come from the same module as the lookup, while those in the table's help line are written
    // out by hand.
    if (!pc::multitasker_from_name(text))
        return std::string("takes one of ") + pc::multitasker_names() + ", not '" + shown(text) +
               "'";
    o.context.multitasker = text;
    return "";
}

std::string store_input(node_options &o, const std::string &text, const std::string &)
{
    // The keys are decoded here, so the two characters \r are stored as one carriage return. The
    // reason starts with "has" where the others start with "takes", so it is not built by bad.
    auto keys = unescape(text);
    if (!keys)
        return "has a bad escape (\\r, \\n, \\t, \\e, \\b, \\0, \\\\, \\xNN)";
    o.context.input = *keys;
    return "";
}

std::string store_file(std::string &field, const std::string &text, const std::string &base)
{
    // Must come before beside: joining an empty name to a base would give the base folder itself
    // as the file. The file is neither opened nor tested here.
    if (text.empty())
        return "takes a file name";
    field = beside(base, text);
    return "";
}

std::string store_caller_log(node_options &o, const std::string &text, const std::string &base)
{
    return store_file(o.context.caller_log_path, text, base);
}

std::string store_trace(node_options &o, const std::string &text, const std::string &base)
{
    return store_file(o.context.trace_path, text, base);
}

std::string store_local_screen(node_options &o, const std::string &text, const std::string &base)
{
    return store_file(o.context.local_screen_path, text, base);
}

std::string store_log(node_options &o, const std::string &text, const std::string &base)
{
    // Relative to the config file's folder, made absolute: a door may run
    // anywhere.
    if (text.empty())
        return "takes a file name";
    // A path from an option stays as it was typed. One from the config needs both steps, because
    // beside gives a relative path when base is relative: base "conf" and text "bbs.log" make
    // "conf/bbs.log", and absolute then puts the current folder in front. This has to happen
    // before the process changes its folder.
    o.log_path = base.empty() ? text : fs::absolute(beside(base, text)).string();
    return "";
}

// The file is not read here. A dropfile that is not empty is also what makes notes_to treat the
// run as a door.
std::string store_dropfile(node_options &o, const std::string &text, const std::string &)
{
    o.dropfile = text;
    return "";
}

std::string store_io(node_options &o, const std::string &text, const std::string &)
{
    if (text != "stdio" && text != "handle")
        return bad("stdio or handle", text);
    // The test above has left two possible words, so what is not stdio must be handle. A third
    // word would need a change in both places; store_node_from_name has the same form.
    o.io = text == "stdio" ? door_io::stdio : door_io::handle;
    return "";
}

std::string store_connect(node_options &o, const std::string &text, const std::string &)
{
    auto n = parse_number(text, 1, 65535);
    if (!n)
        return bad("a port from 1 to 65535", text);
    o.connect_port = static_cast<int>(*n);
    return "";
}

// Accepts exactly these two words, in lower case.
std::string store_node_from_name(node_options &o, const std::string &text, const std::string &)
{
    if (text != "hex" && text != "letters")
        return bad("hex or letters", text);
    o.name_rule = text == "hex" ? node_from_name::hex : node_from_name::letters;
    return "";
}

std::string store_config(node_options &o, const std::string &text, const std::string &)
{
    o.config_path = text;
    return "";
}

// The message repeats the bounds passed to parse_number, so the two must change together, as in
// the other range checks here.
std::string store_lease(node_options &o, const std::string &text, const std::string &)
{
    auto n = parse_number(text, 2, 3600);
    if (!n)
        return bad("a whole number of seconds from 2 to 3600", text);
    o.lease = static_cast<int>(*n);
    return "";
}

std::string store_join_dir(node_options &o, const std::string &text, const std::string &)
{
    // Checked once the drives are known (check_session_values).
    o.session.join_dir = text;
    return "";
}

std::string store_pause(node_options &o, const std::string &text, const std::string &)
{
    // The number is parsed to check it and then dropped: session.pause is a string, so the text is
    // kept as typed. 0 is within the range because it has a meaning of its own, waiting for a key.
    if (!parse_number(text, 0, 32767))
        return bad("a whole number of seconds from 0 to 32767", text);
    o.session.pause = text;
    return "";
}

std::string store_menu(node_options &o, const std::string &text, const std::string &)
{
    o.session.menu = text;
    return "";
}

// An empty text is accepted on purpose, since it means no RIP screen; a check for emptiness here
// would take that choice away.
std::string store_rip_menu(node_options &o, const std::string &text, const std::string &)
{
    o.session.rip_menu = text;
    return "";
}

std::string store_info(node_options &o, const std::string &text, const std::string &)
{
    o.session.info = text;
    return "";
}

// Replaces the whole command. A text of nothing but blanks gives an empty list, the same value as
// a command that was not set, so the default applies again.
std::string store_command(std::vector<std::string> &field, const std::string &text)
{
    field = split_command(text);
    return "";
}

std::string store_logon(node_options &o, const std::string &text, const std::string &)
{
    return store_command(o.session.logon, text);
}

std::string store_logoff(node_options &o, const std::string &text, const std::string &)
{
    return store_command(o.session.logoff, text);
}

std::string store_view(node_options &o, const std::string &text, const std::string &)
{
    return store_command(o.session.view, text);
}

std::string store_send(node_options &o, const std::string &text, const std::string &)
{
    return store_command(o.session.send, text);
}

std::string store_address(std::string &address, const std::string &text)
{
    // Requires a colon and nothing more, so ":2323" passes, which the help gives the meaning of
    // listening everywhere. The host and port are not checked at this point.
    if (text.find(':') == std::string::npos)
        return bad("ADDR:PORT, such as 127.0.0.1:2323", text);
    address = text;
    return "";
}

std::string store_listen(node_options &o, const std::string &text, const std::string &)
{
    return store_address(o.serve.listen, text);
}

std::string store_ssh(node_options &o, const std::string &text, const std::string &)
{
    return store_address(o.serve.ssh, text);
}

std::string store_ssh_login(node_options &o, const std::string &text, const std::string &)
{
    auto n = parse_number(text, 1, 600);
    if (!n)
        return bad("seconds from 1 to 600", text);
    o.serve.ssh_login_seconds = static_cast<int>(*n);
    return "";
}

// The lower bound is 1, although the field starts at 0. That 0 stands for as many callers as there
// are nodes and is had by leaving the setting out.
std::string store_limit(node_options &o, const std::string &text, const std::string &)
{
    auto n = parse_number(text, 1, 32767);
    if (!n)
        return bad("a whole number from 1 to 32767", text);
    o.serve.limit = static_cast<int>(*n);
    return "";
}

std::string store_idle(node_options &o, const std::string &text, const std::string &)
{
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // Fractions are allowed: "2.5" is two and a half minutes. Empty text needs its own test
    // because strtod then stops at the terminator, just as it does after a good number. *end
    // catches trailing characters, !(v >= 0) catches negatives and NaN, for which v < 0 would be
    // false, and the upper bound catches infinity.
    if (text.empty() || *end || !(v >= 0) || v > 24 * 60)
        return bad("minutes from 0 (no limit) to 1440", text);
    o.serve.idle_minutes = v;
    return "";
}

std::string store_json(node_options &o, const std::string &, const std::string &)
{
    o.json = true;
    return "";
}

// Used as the refusal of rows below, so each is worded to follow the option's name: "--input" with
// the first reads as "--input is for run: ...".
const char no_input[] = "is for run: a session reads the caller's keys";
const char one_caller[] = "is not for serve: each caller gets a node and gives a name";

} // namespace

// clang-format off
const std::vector<setting> settings_table = {
    {"--node", nullptr, nullptr, "N", "this node (default 1)",
     verb_run | verb_session, false, store_node, one_caller},
    {"--nodes", "bbs", "nodes", "K", "the number of nodes (default 1)",
     all_verbs, false, store_nodes},
    {"--user", nullptr, nullptr, "NAME", "the caller's name (at most 36 characters)",
     verb_run | verb_session, false, store_user, one_caller},
    {"--alias", nullptr, nullptr, "NAME", "the caller's alias (default: the name)",
     verb_run | verb_session, false, store_alias, one_caller},
    {"--flags", nullptr, nullptr, "N", "the caller's flags (decimal, or 0x for hex)",
     node_verbs, false, store_flags},
    {"--system-dir", "bbs", "system-dir", "DOSPATH", "the host's system folder (default C:\\PB\\)",
     folder_verbs, false, store_system_dir},
    {"--drive", "bbs", "drive", "X=DIR", "map DOS drive X to a folder (repeatable; default C=.)",
     folder_verbs, true, store_drive},
    {"--text-dir", "bbs", "text-dir", "DOSPATH", "the screens folder (default: system folder + TEXT\\)",
     node_verbs, false, store_text_dir},
    {"--rip", nullptr, nullptr, nullptr, "the caller has RIP graphics",
     node_verbs, false, store_rip},
    {"--charset", "bbs", "charset", "utf8|cp437",
     "the caller's character set (default utf8; cp437 for a door)",
     node_verbs, false, store_charset},
    {"--multitasker", "bbs", "multitasker", "NAME",
     "none general windows os2 desqview topview taskview\n"
     "doubledos doubledos-invisible topview-0a01 (default none)",
     node_verbs, false, store_multitasker},
    {"--input", nullptr, nullptr, "TEXT", "the caller's keys given up front (C escapes: \\r \\xNN)",
     verb_run, false, store_input, no_input},
    {"--caller-log", nullptr, nullptr, "FILE", "append the raw bytes the plug-in printed",
     node_verbs, false, store_caller_log},
    {"--trace", nullptr, nullptr, "FILE", "append one line per host call",
     node_verbs, false, store_trace},
    {"--local-screen", nullptr, nullptr, "FILE", "keep the node's local screen in FILE",
     node_verbs, false, store_local_screen},
    {"--dropfile", nullptr, nullptr, "FILE",
     "take caller and node from a DOOR32.SYS, DOOR.SYS or DORINFOn.DEF",
     verb_run | verb_session, false, store_dropfile, one_caller},
    {"--node-offset", "bbs", "node-offset", "N",
     "added to the drop file's node (one join folder, several packages)",
     verb_run | verb_session, false, store_node_offset},
    {"--io", "bbs", "io", "stdio|handle",
     "a door's caller: stdin/stdout, or the socket handle",
     verb_run | verb_session, false, store_io},
    {"--connect", nullptr, nullptr, "PORT",
     "a door's caller: a connection to 127.0.0.1:PORT",
     verb_run, false, store_connect},
    {"--node-from-name", "bbs", "node-from-name", "hex|letters",
     "DORINFOn.DEF past 9: n in hex, or A-Z for 10-35",
     verb_run | verb_session, false, store_node_from_name},
    {"--log", "bbs", "log", "FILE", "append bbshost's notes for the sysop",
     all_verbs, false, store_log},
    {"--config", nullptr, nullptr, "FILE", "the config file (default: bbshost.conf in the current folder)",
     all_verbs, false, store_config},
    {nullptr, "bbs", "lease", "SECONDS", "how long a node's lease lasts unrefreshed (default 60)",
     all_verbs, false, store_lease},
    {"--join-dir", "session", "join-dir", "DOSPATH",
     "the join folder the events and menu items use (default C:\\JOIN\\)",
     live_verbs | verb_status, false, store_join_dir},
    {"--pause", "session", "pause", "N", "joinview's pause before the menu, in seconds (default 3)",
     live_verbs, false, store_pause},
    {"--info", "session", "info", "TEXT", "what the who's-online list shows beside the caller's name\n(a door's: its package, by default the drop file's)",
     live_verbs | verb_run, false, store_info},
    {nullptr, "session", "menu", "NAME", "the menu screen joinview shows (default MENU)",
     live_verbs, false, store_menu},
    {nullptr, "session", "rip-menu", "NAME", "its RIP screen; empty: none (default MENU)",
     live_verbs, false, store_rip_menu},
    {nullptr, "session", "logon", "COMMAND", "the log-on event (default joinon JOIN-DIR)",
     live_verbs | verb_status, false, store_logon},
    {nullptr, "session", "logoff", "COMMAND", "the log-off event (default joinoff JOIN-DIR)",
     live_verbs | verb_status, false, store_logoff},
    {nullptr, "session", "view", "COMMAND", "before each menu (default joinview JOIN-DIR PAUSE MENU RIP-MENU)",
     live_verbs, false, store_view},
    {nullptr, "session", "send", "COMMAND", "menu item S (default joinsend JOIN-DIR)",
     live_verbs, false, store_send},
    {"--listen", "serve", "listen", "ADDR:PORT",
     "where callers connect (default 127.0.0.1:2323; :PORT: everywhere)",
     verb_serve, false, store_listen},
    {"--limit", "serve", "limit", "N", "callers at once (default: the number of nodes)",
     verb_serve, false, store_limit},
    {"--idle", "serve", "idle", "MINUTES", "log off a caller silent this long (default 10; 0: never)",
     verb_serve, false, store_idle},
    {"--ssh", "serve", "ssh", "ADDR:PORT", "where SSH callers connect too (default: no SSH)",
     verb_serve, false, store_ssh},
    {nullptr, "serve", "ssh-login", "SECONDS", "an SSH client's time to log on (default 30)",
     verb_serve, false, store_ssh_login},
    {"--json", nullptr, nullptr, nullptr, "the same as one JSON object",
     verb_status, false, store_json},
};
// clang-format on

const setting *option_setting(const std::string &option)
{
    // Rows found only in the config have a null option, and comparing a std::string with a null
    // pointer is undefined, so the pointer is tested first. The result points into the constant
    // table and must not be freed.
    for (const setting &s : settings_table)
        if (s.option && option == s.option)
            return &s;
    return nullptr;
}

const setting *config_setting(const std::string &section, const std::string &key)
{
    // Testing section also protects the comparison of key: the table's rows that have a section
    // have a key as well. A new row must set both or neither.
    for (const setting &s : settings_table)
        if (s.section && section == s.section && key == s.key)
            return &s;
    return nullptr;
}

// Goes through the table once and sorts the verb's rows into two texts, options and config-only
// keys, each in table order. The order of the rows is therefore the order of the help.
std::string options_help(verb v)
{
    std::string options, keys;
    for (const setting &s : settings_table) {
        if (!(s.verbs & v))
            continue;
        std::string help = s.help;
        // Indents the further lines of a help text to the column where the first one starts. Each
        // newline gets 24 blanks after it, and the step of 25 passes the newline and those blanks:
        // in "a\nb" the newline is at 1, and the search goes on at 26, where b now stands.
        for (size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += 25)
            help.insert(at + 1, 24, ' ');
        if (s.option) {
            std::string head =
                "  " + std::string(s.option) + (s.value ? " " + std::string(s.value) : "");
            // Pads the head to 24 columns, or adds one blank when it is too long for that. "
            // --node N" grows from 10 to 24 characters, while "  --node-from-name hex|letters" has
            // 30 and becomes 31.
            head.resize(std::max<size_t>(head.size() + 1, 24), ' ');
            options += head + help + "\n";
        } else {
            // A row without an option must have a value name, since no null test is made here as
            // there is for options.
            std::string head = "  " + std::string(s.key) + " = " + s.value;
            head.resize(std::max<size_t>(head.size() + 1, 24), ' ');
            keys += head + "[" + s.section + "] " + help + "\n";
        }
    }
    std::string text = "options:\n" + options + "numbers are decimal (010 is ten)\n";
    if (!keys.empty())
        text += "in the config file only:\n" + keys;
    text +=
        "an option's config key is its name without the dashes, in [bbs], [session] or [serve]\n";
    return text;
}

std::vector<std::string> split_command(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        // Blanks always separate: there is no quoting, so an argument cannot contain one. Runs of
        // blanks and blanks at either end give no empty words, so "joinon   C:\JOIN\" gives two
        // words.
        if (c == ' ' || c == '\t') {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            word.clear();
        } else {
            word += c;
        }
    }
    // The last word has no blank after it to push it in the loop.
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

} // namespace bbshost
