/*
 * Turns a sysop's words into one checked set of run settings. parse_options reads the command line
 * first, and complete_node_options then fills the gaps from the config file, the drop file and the
 * defaults, checking names, folders and output paths last. Both work on the same node_options,
 * whose given set says which options were typed, so a later source can tell what it must not
 * replace, and whose origin map lets a late error name the source of a value. A bad setting ends
 * the pass with a usage_error. The small parsers at the top return nothing for a bad value and
 * leave the message to their caller.
 */
#include "bbshost/sysop/node_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "bbshost/sysop/notes.h"
#include "bbshost/sysop/shown.h"
#include "bbshost/sysop/sysop_file.h"
#include "caller/cp437.h"
#include "caller/text.h"
#include "host/pc/pc.h"
#include "host/trace.h"
#include "node/dos_path.h"
#include "node/shared_file.h"

namespace bbshost
{

std::optional<long long> parse_number(const std::string &text, long long low, long long high)
{
    // A lone "-" has as many characters as its sign, so it fails the next test just as an empty
    // text does. A plus sign, a blank or a point counts as a non-digit and is refused too.
    size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return std::nullopt;
    char *end = nullptr;
    // strtoll reports overflow only through errno and never clears it, so an old value left there
    // would refuse a good number.
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (*end || errno || value < low || value > high)
        return std::nullopt;
    return value;
}

std::optional<std::int16_t> parse_node_count(const std::string &text)
{
    auto n = parse_number(text, 1, 32767);
    if (!n)
        return std::nullopt;
    // The range check above keeps the value within 16 bits, so the cast loses nothing.
    return static_cast<std::int16_t>(*n);
}

std::optional<std::int16_t> parse_node_offset(const std::string &text)
{
    // The top is 32766 because nodes count from 1: node 1 plus 32766 is 32767, the largest a
    // 16-bit node can hold.
    auto n = parse_number(text, 0, 32766);
    if (!n)
        return std::nullopt;
    return static_cast<std::int16_t>(*n);
}

bool is_charset(const std::string &text)
{
    return text == "utf8" || text == "cp437";
}

std::optional<std::string> parse_dos_folder(const std::string &text)
{
    // The shortest path taken is a drive's root, such as C:\, so "C:" and "C:PB" are refused.
    if (text.size() < 3 || !std::isalpha(static_cast<unsigned char>(text[0])) || text[1] != ':' ||
        text[2] != '\\')
        return std::nullopt;
    // Control characters and the forward slash are refused; bytes from 0x80 up pass, as CP437
    // letters would.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || c == '/')
            return std::nullopt;
    return text.back() == '\\' ? text : text + '\\';
}

std::optional<std::string> unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character has nothing to escape, so the whole text is refused.
        if (++i >= text.size())
            return std::nullopt;
        switch (text[i]) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'e':
            out += '\x1b';
            break;
        case 'b':
            out += '\b';
            break;
        // This is a single NUL, not the start of an octal number: \012 gives a NUL and then the
        // characters 1 and 2.
        case '0':
            out += '\0';
            break;
        case '\\':
            out += '\\';
            break;
        case '"':
            out += '"';
            break;
        case '\'':
            out += '\'';
            break;
        case 'x': {
            // Exactly two hex digits are taken, unlike in C, where the run is open-ended: \x414
            // gives the letter A followed by 4. At the end of the text substr returns fewer than
            // two, which is refused.
            std::string digits = text.substr(i + 1, 2);
            if (digits.size() != 2 || !std::isxdigit(static_cast<unsigned char>(digits[0])) ||
                !std::isxdigit(static_cast<unsigned char>(digits[1])))
                return std::nullopt;
            out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 16));
            // Steps over the two digits; the loop's own increment then moves past the last of
            // them.
            i += 2;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return out;
}

std::optional<std::string> name_field(const std::string &name)
{
    if (name.size() > 36)
        return std::nullopt;
    // The rest of the field is zeros. A name of exactly 36 bytes fills it and leaves no
    // terminating zero, so readers must go by the field's length.
    std::string field(36, '\0');
    std::memcpy(field.data(), name.data(), name.size());
    return field;
}

std::string cp437_name(const std::string &name, bool utf8_charset)
{
    if (!utf8_charset || !caller::valid_utf8(name))
        return name;
    return caller::utf8_to_cp437(name);
}

bool looks_like_caller_log(std::string_view head)
{
    // What the plug-ins print always holds their colour codes or a clear
    // screen; a text file (a config, a script) holds none of them.
    for (unsigned char c : head)
        if (caller::is_colour_code(c) || c == caller::clear_code)
            return true;
    return false;
}

namespace
{

[[noreturn]] void fail(const std::string &message)
{
    throw usage_error{message};
}

// A name into its 36-byte field: CP437, cut to the field when it comes from
// a drop file (the package's, not the sysop's), refused when an option.
void set_name(char *field, const std::string &what, const std::string &value, bool utf8, bool cut)
{
    // Converted before it is measured, since the limit counts CP437 bytes: 36 accented letters can
    // take 72 bytes in UTF-8 and still fit the field.
    std::string name = cp437_name(value, utf8);
    // A notice with an empty name is one joinview never shows, and it holds
    // the sender's other notices back.
    if (!cut && name.find_first_not_of(' ') == std::string::npos)
        fail(what + " needs a name: an empty one makes notices no node can show");
    if (name.size() > 36 && cut)
        name.resize(36);
    auto f = name_field(name);
    if (!f)
        fail(what + " takes a name of at most 36 characters");
    std::memcpy(field, f->data(), 36);
}

// A folder of the plug-ins on a drive with no folder: every file of the
// run would quietly be missing.
void check_drive(const node::node_run &c, const std::string &folder, const std::string &from)
{
    // Drive letters are compared without regard to case, so a folder on c: matches a drive given
    // as C.
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(folder[0])));
    for (auto &[d, root] : c.drives)
        if (std::toupper(static_cast<unsigned char>(d)) == letter)
            return;
    fail(from + ": " + shown(folder) + " is on drive " + std::string(1, letter) +
         ":, which has no folder (drive = " + std::string(1, letter) + "=FOLDER, or --drive " +
         std::string(1, letter) + "=FOLDER)");
}

std::string origin(const node_options &o, const char *key, const char *otherwise)
{
    // A setting that neither an option nor the config gave has no entry, so the message falls back
    // on the caller's words for the default.
    auto it = o.origin.find(key);
    return it == o.origin.end() ? otherwise : it->second;
}

} // namespace

// The config file's settings where no option gave them: each key of a
// known section found in the table (none twice, unless it is repeatable),
// its value checked by the table's rule. The message names file and line.
void apply_config(node_options &o, const config_file &f, std::string_view only = {})
{
    // Unknown sections are refused across the whole file, even when only limits the pass to one
    // section's keys.
    f.refuse_unknown_sections(config_sections);
    // Each store call gets the config file's own folder as its base, while parse_options passes an
    // empty one.
    std::string base = std::filesystem::absolute(f.path()).parent_path().string();
    std::map<const setting *, int> first_line;
    for (const config_entry &e : f.entries()) {
        if (!only.empty() && e.section != only)
            continue;
        const setting *row = config_setting(e.section, e.key);
        if (!row)
            throw f.error(e.value.line,
                          "unknown key '" + shown(e.key) + "' in [" + shown(e.section) + "]");
        // An option given wins, but the file's value is still checked.
        bool overridden = row->option && o.given.count(row->option);
        // An overridden value is stored into this scratch object, which runs the table's check and
        // then throws the result away.
        node_options unused;
        std::string why = row->store(overridden ? unused : o, e.value.value, base);
        if (!why.empty())
            throw f.error(e.value.line, e.key + " " + why);
        auto [seen, fresh] = first_line.emplace(row, e.value.line);
        if (!fresh && !row->repeatable)
            throw f.error(e.value.line, e.key + " is set twice (first at line " +
                                            std::to_string(seen->second) + ")");
        // An overridden key keeps the origin parse_options recorded, so messages name the option
        // that really counts.
        if (!overridden)
            o.origin[e.key] = f.path() + ":" + std::to_string(e.value.line) + ": " + e.key;
    }
}

void complete_from_config(node_options &o, const config_file &f, std::string_view only)
{
    // Callers handle one kind of error, so a config_error is passed on as a usage_error with its
    // message unchanged.
    try {
        apply_config(o, f, only);
    } catch (const config_error &e) {
        fail(e.message);
    }
}

namespace
{

void check_output(const std::string &path, const char *option,
                  bool (*looks_right)(std::string_view), const char *kind)
{
    // An empty path means this output was not asked for.
    if (path.empty())
        return;
    std::string why = check_output_file(path, looks_right, kind);
    if (!why.empty())
        fail(std::string(option) + ": " + why);
}

} // namespace

// Each word is looked up in the table of settings, whose row says which verbs take it, whether a
// value follows and how it is stored. Nothing is read from disk here for the config or the drop
// file; complete_node_options does that afterwards.
node_options parse_options(const std::vector<std::string> &args, size_t first, verb v)
{
    static const std::map<verb, const char *> names = {{verb_run, "run"},
                                                       {verb_session, "session"},
                                                       {verb_serve, "serve"},
                                                       {verb_status, "status"}};
    node_options o;
    o.whole_bbs = v == verb_serve || v == verb_status;
    for (size_t i = first; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--") {
            if (v != verb_run)
                fail("'--' is not taken here");
            // Everything after "--" belongs to the plug-in, even words that look like bbshost's
            // own options.
            o.plugin.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        const setting *row = option_setting(a);
        if (!row)
            fail("unknown option '" + shown(a) + "'");
        // verbs is a set of bits, one per verb, so one row can serve several verbs. A row's own
        // refusal text is preferred to the general message.
        if (!(row->verbs & v))
            fail(a + " " +
                 (row->refusal ? row->refusal
                               : std::string("is not an option of ") + names.at(v) + " (bbshost " +
                                     names.at(v) + " --help)"));
        std::string value;
        if (row->value) {
            if (i + 1 >= args.size())
                fail(a + " needs a value");
            // The next word is the value whatever it looks like: in "--node --rip" the text
            // "--rip" is handed to the node's check.
            value = args[++i];
        }
        // Repeated, an option's last value counts; drives add up.
        std::string why = row->store(o, value, "");
        if (!why.empty())
            fail(a + " " + why);
        o.given.insert(a);
        // Filed under the config key where there is one, so that origin finds the setting by one
        // name whichever source gave it; otherwise under the option without its dashes.
        o.origin[row->key ? row->key : a.substr(2)] = a;
    }
    bool plugin_follows = v == verb_run;
    node::node_run &c = o.context;
    if (plugin_follows && (o.plugin.empty() || o.plugin[0].empty()))
        fail("no plug-in given: bbshost run [options] -- PLUGIN [ARGS...]");
    // The fields as given, until complete_node_options knows the charset.
    std::string user = o.user_set ? o.user_text : "SYSOP";
    // Cutting to 36 bytes first means name_field cannot come back empty, so its result can be used
    // unchecked. An over-long name is refused later by set_name, which works from the full text.
    std::memcpy(c.user.user_name, name_field(user.substr(0, 36))->data(), 36);
    std::memcpy(c.user.user_alt_name,
                o.alias_set ? name_field(o.alias_text.substr(0, 36))->data() : c.user.user_name,
                36);
    return o;
}

// The order matters: the config comes first because it can set the charset, the node count, the
// offset and the naming rule that the drop file's part uses. Names wait until the charset is
// settled, and folders until the drives are known.
void complete_node_options(node_options &o)
{
    node::node_run &c = o.context;
    auto given = [&](const char *option) { return o.given.count(option) != 0; };

    try {
        o.config = load_config(o.config_path);
        // What the config gives a door or a server is no guess: a missing
        // file would quietly make a one-node BBS of whatever folder this is.
        bool needs_bbs = !o.dropfile.empty() || o.whole_bbs;
        // --nodes and --drive together replace the config file here; one alone is not enough. The
        // usage_error passes through the handler below, which catches only config_error.
        if (!o.config && needs_bbs && !(given("--nodes") && given("--drive")))
            fail("no " + std::string(default_config_name) + " in " +
                 shown(std::filesystem::current_path().string()) + ": " +
                 (o.dropfile.empty()
                      ? "it says how many nodes the BBS has and where its folders are"
                      : "a drop file gives no node count or folders") +
                 "; start in the BBS folder, or give --config FILE (or --nodes and --drive)");
        if (o.config)
            apply_config(o, *o.config);
    } catch (const config_error &e) {
        fail(e.message);
    }

    if (o.dropfile.empty() && (given("--io") || given("--connect")))
        fail(std::string(given("--io") ? "--io" : "--connect") +
             " is for a door: it goes with --dropfile");
    if (given("--io") && given("--connect"))
        fail("--io and --connect: the connection is the caller, give one of them");
    if (!o.dropfile.empty()) {
        try {
            o.door = read_dropfile(o.dropfile);
        } catch (const dropfile_error &e) {
            fail(e.message);
        }
        dropfile &d = *o.door;
        // Checked through find, since c.charset alone cannot tell a default from a charset the
        // config chose.
        if (!given("--charset") && !(o.config && o.config->find("bbs", "charset")))
            c.charset = "cp437";
        // A node given with --node is used as it stands: neither the naming rule nor the offset
        // touches it.
        if (!given("--node")) {
            // With a rule set, the name decides the node again: under hex, DORINFO10.DEF is node
            // 16. A name the rule cannot read gives 0 and is refused next.
            if (d.kind == dropfile_kind::dorinfo_def && o.name_rule)
                d.node = dorinfo_node(d.node_name, *o.name_rule);
            if (d.node == 0)
                fail(d.name + ": the name of this DORINFOn.DEF does not say the node" +
                     (d.node_name.empty() ? "" : " (DORINFO1.DEF to DORINFO9.DEF do)") +
                     ": give --node N, or node-from-name = hex or letters for the package's rule");
            // The sum is made as an int, so it can pass 32767 without wrapping and be caught
            // before the cast. Node 3 with an offset of 10 becomes node 13.
            if (d.node + o.node_offset > 32767)
                fail("the drop file's node " + std::to_string(d.node) + " and the node offset " +
                     std::to_string(o.node_offset) + " go beyond node 32767");
            c.node = static_cast<std::int16_t>(d.node + o.node_offset);
        }
        if (!given("--rip"))
            c.rip = d.rip;
        // RIP implies ANSI, whatever the drop file says about ANSI.
        c.ansi = d.ansi || c.rip;
        try {
            channel ch;
            // A port of 0 means no --connect. With a port, the new connection is the caller and
            // the drop file's handle is not looked at.
            if (o.connect_port)
                ch.socket_fd = connect_back(o.connect_port);
            else
                ch = choose_channel(d, 0, o.io);
            c.socket_fd = ch.socket_fd;
            c.telnet = ch.telnet;
            if (!ch.note.empty())
                o.notes.push_back(ch.note);
        } catch (const dropfile_error &e) {
            fail(e.message);
        }
        // Only a note, not a refusal: the door still runs. It needs c.nodes as the config left it.
        if (c.node > c.nodes)
            o.notes.push_back("node " + std::to_string(c.node) + " is above the node count " +
                              std::to_string(c.nodes) +
                              ": the other nodes never see this one (set nodes, or a "
                              "node-offset for this package's doors)");
    }

    bool utf8 = c.charset == "utf8";
    if (o.user_set)
        set_name(c.user.user_name, "--user", o.user_text, utf8, false);
    else if (o.door)
        set_name(c.user.user_name, "the drop file's name", o.door->user_name, utf8, true);
    if (o.alias_set)
        set_name(c.user.user_alt_name, "--alias", o.alias_text, utf8, false);
    else if (o.door)
        set_name(c.user.user_alt_name, "the drop file's alias", o.door->alias, utf8, true);
    else
        std::memcpy(c.user.user_alt_name, c.user.user_name, 36);

    // Filled in before the folder checks, which would otherwise refuse every folder for want of a
    // drive.
    if (c.drives.empty())
        c.drives.emplace_back('C', std::filesystem::current_path().string());
    check_drive(c, c.system_dir, origin(o, "system-dir", "the default system folder"));
    if (!c.text_dir.empty())
        check_drive(c, c.text_dir, origin(o, "text-dir", "the text folder"));

    check_output(c.trace_path, "--trace", host::looks_like_trace, "a trace");
    check_output(c.caller_log_path, "--caller-log", looks_like_caller_log, "a caller log");
    check_output(o.log_path, "--log", looks_like_sysop_log, "a log of bbshost's notes");
    // The run rewrites the whole file: never over something that is not a
    // local screen, such as a config file named by mistake.
    // A folder holds one file per node: the session's node, or each call's.
    pc::text_screen screen;
    // For a folder there is no single file to test yet, so the checks of the local screen end
    // here. Any check added below this line would be skipped in that case.
    if (!c.local_screen_path.empty() && std::filesystem::is_directory(c.local_screen_path))
        return;
    // An existing file must load as a screen; a path where nothing exists yet goes on to the check
    // below.
    if (!c.local_screen_path.empty() && ::access(c.local_screen_path.c_str(), F_OK) == 0 &&
        !pc::load_screen(screen, c.local_screen_path))
        fail("--local-screen: " + c.local_screen_path +
             " is not a local screen file; it would be overwritten");
    // The contents were already judged by load_screen, so this test accepts any, leaving only
    // check_output_file's other checks.
    check_output(
        c.local_screen_path, "--local-screen", [](std::string_view) { return true; },
        "a local screen");
}

// complete_node_options does not call this, so a caller that uses the join folder must do so
// itself, once the drives are filled in. The options are not changed: the form with the final
// backslash serves only the drive check.
void check_join_dir(const node_options &o)
{
    std::string from = origin(o, "join-dir", "the default join folder");
    auto folder = parse_dos_folder(o.session.join_dir);
    if (!folder)
        fail(from + " takes " + dos_folder_rule + ", not '" + shown(o.session.join_dir) + "'");
    check_drive(o.context, *folder, from);
}

} // namespace bbshost
