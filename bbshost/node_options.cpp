/*
 * Turns the command line, the config file and a drop file into the settings of one node's run.
 * parse_node_options comes first and notes in given which options were typed;
 * complete_node_options then fills in the rest, where a typed option wins over the config file.
 * Names, drives and output files are checked at the end, once every source has been heard.
 * Problems leave as usage_error, config and drop file errors included. The small value parsers at
 * the top also serve the readers of those two files.
 */
#include "bbshost/node_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "bbshost/sysop_file.h"
#include "caller/cp437.h"
#include "host/pc/pc.h"
#include "node/dos_path.h"
#include "node/shared_file.h"

namespace bbshost
{

// Takes decimal digits with at most a minus in front. strtoll alone would also accept leading
// blanks and a plus sign, so the characters are checked first.
std::optional<long long> parse_number(const std::string &text, long long low, long long high)
{
    size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    // The size test catches both an empty text and a lone "-".
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return std::nullopt;
    char *end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so an older error
    // would spoil a good number.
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
    return static_cast<std::int16_t>(*n);
}

// Stops at 32766 so that node 1 plus the offset still fits: 1 + 32766 is 32767, the highest node
// number.
std::optional<std::int16_t> parse_node_offset(const std::string &text)
{
    auto n = parse_number(text, 0, 32766);
    if (!n)
        return std::nullopt;
    return static_cast<std::int16_t>(*n);
}

bool is_charset(const std::string &text)
{
    return text == "utf8" || text == "cp437";
}

// Gives the folder with a backslash at its end, so that a file name can follow directly: "C:\BBS"
// becomes "C:\BBS\", and "C:\" stays as it is. Only the form is checked here; whether the drive
// has a folder is for check_drive.
std::optional<std::string> parse_dos_folder(const std::string &text)
{
    if (text.size() < 3 || !std::isalpha(static_cast<unsigned char>(text[0])) || text[1] != ':' ||
        text[2] != '\\')
        return std::nullopt;
    // c is unsigned so that letters from 0x80 up do not turn negative and fall under 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || c == '/')
            return std::nullopt;
    return text.back() == '\\' ? text : text + '\\';
}

// Gives nullopt for an escape it does not know, so a typing mistake is reported and not sent on as
// keys.
std::optional<std::string> unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character has nothing to escape.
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
        case '0':
            // Added as a character, so the string really holds a NUL; its users must go by size()
            // and not by a C string's end.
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
            // i is on the 'x'. Near the end of the text substr gives fewer than two characters, so
            // "\x4" is refused, while "\x41" gives 'A'.
            std::string digits = text.substr(i + 1, 2);
            if (digits.size() != 2 || !std::isxdigit(static_cast<unsigned char>(digits[0])) ||
                !std::isxdigit(static_cast<unsigned char>(digits[1])))
                return std::nullopt;
            out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 16));
            // Leaves i on the second digit; the loop's own step then moves past it.
            i += 2;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return out;
}

// The field is padded with NULs, and a name of 36 bytes has no NUL after it, so the field must not
// be read as a C string. "SYSOP" gives 5 letters and 31 NULs.
std::optional<std::string> name_field(const std::string &name)
{
    if (name.size() > 36)
        return std::nullopt;
    std::string field(36, '\0');
    std::memcpy(field.data(), name.data(), name.size());
    return field;
}

// Text that is not valid UTF-8 is passed on as it is, even when the charset is utf8. Conversion
// can shorten a name, as "Zoë" goes from 4 bytes to 3, so lengths are measured afterwards.
std::string cp437_name(const std::string &name, bool utf8_charset)
{
    if (!utf8_charset || !caller::valid_utf8(name))
        return name;
    return caller::utf8_to_cp437(name);
}

// rfind with position 0 tries the very start and nowhere else.
bool looks_like_trace(std::string_view head)
{
    // Every run's trace opens with its "# run" line.
    return head.rfind("# run ", 0) == 0;
}

bool looks_like_caller_log(std::string_view head)
{
    // What the plug-ins print always holds their colour codes or a clear
    // screen; a text file (a config, a script) holds none of them.
    for (char c : head)
        if ((c >= 0x01 && c <= 0x07) || c == 0x0C)
            return true;
    return false;
}

// A 9 in the shape stands for any digit; the other characters must match exactly. sizeof counts
// the closing NUL, so 25 characters are needed and compared. sysop_note writes this form, and the
// two must change together, or a log of our own would be refused on the next run.
bool looks_like_sysop_log(std::string_view head)
{
    // "2025-01-31 23:59:59 node 3: ..."
    const char shape[] = "9999-99-99 99:99:99 node ";
    if (head.size() < sizeof shape - 1)
        return false;
    for (size_t i = 0; i + 1 < sizeof shape; ++i)
        if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(head[i]))
                            : head[i] != shape[i])
            return false;
    return true;
}

// Without a log file the note goes to stderr, but in a door run, with a drop file, it is dropped.
void sysop_note(const node_options &o, const std::string &text)
{
    if (o.log_path.empty()) {
        if (o.dropfile.empty())
            std::fprintf(stderr, "bbshost run: %s\n", text.c_str());
        return;
    }
    std::time_t now = std::time(nullptr);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::string line = std::string(when) + " node " + std::to_string(o.context.node) + ": " +
                       shown(text, 200) + "\n";
    // A log that cannot be opened costs the note and does not stop the run.
    int fd = node::open_log(o.log_path);
    if (fd < 0)
        return;
    [[maybe_unused]] ssize_t put = ::write(fd, line.data(), line.size()); // one line, at once
    ::close(fd);
}

namespace
{

// The one way out for a bad option or setting. Being noreturn, it lets callers use the value they
// have just tested without an else.
[[noreturn]] void fail(const std::string &message)
{
    throw usage_error{message};
}

std::int16_t node_number(const std::string &option, const std::string &value)
{
    auto n = parse_number(value, -32768, 32767);
    if (!n)
        fail(option + " needs a whole number from -32768 to 32767, not '" + shown(value) + "'");
    return static_cast<std::int16_t>(*n);
}

// A name into its 36-byte field: CP437, cut to the field when it comes from
// a drop file (the package's, not the sysop's), refused when an option.
void set_name(char *field, const std::string &what, const std::string &value, bool utf8, bool cut)
{
    // Converted first, since the 36 are bytes of CP437: a longer UTF-8 text may still fit.
    std::string name = cp437_name(value, utf8);
    // A notice with an empty name is one joinview never shows, and it holds
    // the sender's other notices back.
    if (!cut && name.find_first_not_of(' ') == std::string::npos)
        fail(what + " needs a name: an empty one makes notices no node can show");
    // After this cut the check below cannot fail; it is there for a name from an option, which is
    // refused rather than shortened.
    if (name.size() > 36 && cut)
        name.resize(36);
    auto f = name_field(name);
    if (!f)
        fail(what + " takes a name of at most 36 characters");
    std::memcpy(field, f->data(), 36);
}

std::string dos_folder(const std::string &option, const std::string &path)
{
    auto folder = parse_dos_folder(path);
    if (!folder)
        fail(option + " takes " + dos_folder_rule + ", not '" + shown(path) + "'");
    return *folder;
}

// A folder of the plug-ins on a drive with no folder: every file of the
// run would quietly be missing.
void check_drive(const node::node_run &c, const std::string &folder, const std::string &from)
{
    // folder must not be empty. Both letters are raised, so "c:\bbs\" is found on drive C.
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(folder[0])));
    for (auto &[d, root] : c.drives)
        if (std::toupper(static_cast<unsigned char>(d)) == letter)
            return;
    fail(from + ": " + shown(folder) + " is on drive " + std::string(1, letter) +
         ":, which has no folder (drive = " + std::string(1, letter) + "=FOLDER, or --drive " +
         std::string(1, letter) + "=FOLDER)");
}

// Names the place of a setting as "path:7: system-dir", so that a later complaint leads to the
// line to change.
std::string config_origin(const config_file &config, const config_value &v, const char *key)
{
    return config.path() + ":" + std::to_string(v.line) + ": " + key;
}

// An empty path means that no such file was asked for.
void check_output(const std::string &path, const char *option,
                  bool (*looks_right)(std::string_view), const char *kind)
{
    if (path.empty())
        return;
    std::string why = check_output_file(path, looks_right, kind);
    if (!why.empty())
        fail(std::string(option) + ": " + why);
}

} // namespace

// first is the index of the first option in args. Reads neither the config nor the drop file, so
// the result is not ready for a run until complete_node_options has been over it.
node_options parse_node_options(const std::vector<std::string> &args, size_t first,
                                bool plugin_follows)
{
    node_options o;
    node::node_run &c = o.context;
    bool drives_given = false;
    size_t i = first;
    // Takes the next argument and moves i onto it, so the loop goes on after the value. Whatever
    // stands there is taken: "--user --rip" makes the name "--rip".
    auto value = [&](const std::string &option) -> std::string {
        if (i + 1 >= args.size())
            fail(option + " needs a value");
        return args[++i];
    };

    for (; i < args.size(); ++i) {
        const std::string &a = args[i];
        // complete_node_options asks this set which options were typed, so the names there must
        // match these exactly.
        o.given.insert(a);
        if (a == "--") {
            if (!plugin_follows)
                fail("'--' is not taken here");
            // Everything after "--" belongs to the plug-in, even what looks like an option of
            // ours.
            o.plugin.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        } else if (a == "--node") {
            c.node = node_number(a, value(a));
        } else if (a == "--nodes") {
            std::string v = value(a);
            auto n = parse_node_count(v);
            if (!n)
                fail(a + " needs " + node_count_rule + ", not '" + shown(v) + "'");
            c.nodes = *n;
        } else if (a == "--node-offset") {
            std::string v = value(a);
            auto n = parse_node_offset(v);
            if (!n)
                fail(a + " needs " + node_offset_rule + ", not '" + shown(v) + "'");
            o.node_offset = *n;
        } else if (a == "--user") {
            // Kept as text: the charset that decides its bytes may come in a later option, the
            // config file or with a drop file.
            o.user_text = value(a);
            o.user_set = true;
        } else if (a == "--alias") {
            o.alias_text = value(a);
            o.alias_set = true;
        } else if (a == "--flags") {
            std::string v = value(a);
            std::optional<long long> n;
            // At most 8 hex digits after the 0x, so the value cannot pass 0xFFFFFFFF: "0x1F" gives
            // 31. A bare "0x" or a longer number goes to parse_number, which refuses the x.
            if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X') &&
                v.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos &&
                v.size() <= 10)
                n = std::strtoll(v.c_str() + 2, nullptr, 16);
            else
                n = parse_number(v, 0, 0xFFFFFFFFLL);
            if (!n)
                fail("--flags needs a number from 0 to 4294967295 (0x prefix for hex), not '" +
                     shown(v) + "'");
            c.user.user_flags = static_cast<std::uint32_t>(*n);
        } else if (a == "--system-dir") {
            c.system_dir = dos_folder(a, value(a));
            // Remembered because the drives are not settled yet; check_drive names this source if
            // the folder's drive turns out to have none.
            o.system_dir_from = a;
        } else if (a == "--drive") {
            char letter;
            std::string root;
            if (!host::parse_drive(value(a), letter, root))
                fail("--drive takes LETTER=FOLDER, such as C=/srv/bbs");
            std::error_code ec;
            if (!std::filesystem::is_directory(root, ec))
                fail("--drive " + std::string(1, letter) + ": no folder " + shown(root));
            // The first --drive clears what was there, and later ones add to it: "--drive C=/a
            // --drive D=/b" leaves just these two.
            if (!drives_given)
                c.drives.clear();
            drives_given = true;
            c.drives.emplace_back(letter, root);
        } else if (a == "--text-dir") {
            c.text_dir = dos_folder(a, value(a));
            o.text_dir_from = a;
        } else if (a == "--rip") {
            c.rip = true;
        } else if (a == "--charset") {
            c.charset = value(a);
            if (!is_charset(c.charset))
                fail(std::string("--charset takes ") + charset_rule);
        } else if (a == "--multitasker") {
            auto profile = pc::multitasker_from_name(value(a));
            if (!profile)
                fail(std::string("--multitasker takes one of ") + pc::multitasker_names());
            c.profile = *profile;
        } else if (a == "--input") {
            std::string v = value(a);
            auto keys = unescape(v);
            if (!keys)
                fail("--input has a bad escape (\\r, \\n, \\t, \\e, \\b, \\0, \\\\, \\xNN)");
            c.input = *keys;
        } else if (a == "--caller-log") {
            c.caller_log_path = value(a);
        } else if (a == "--trace") {
            c.trace_path = value(a);
        } else if (a == "--local-screen") {
            c.local_screen_path = value(a);
        } else if (a == "--log") {
            o.log_path = value(a);
        } else if (a == "--dropfile") {
            o.dropfile = value(a);
        } else if (a == "--config") {
            o.config_path = value(a);
        } else {
            fail("unknown option '" + shown(a) + "'");
        }
    }
    if (plugin_follows && (o.plugin.empty() || o.plugin[0].empty()))
        fail("no plug-in given: bbshost run [options] -- PLUGIN [ARGS...]");
    // The fields as given, until complete_node_options knows the charset.
    std::string user = o.user_set ? o.user_text : "SYSOP";
    // Cutting to 36 bytes first means name_field cannot give nullopt here. With neither an option
    // nor a drop file, this SYSOP is the name that stays.
    std::memcpy(c.user.user_name, name_field(user.substr(0, 36))->data(), 36);
    std::memcpy(c.user.user_alt_name,
                o.alias_set ? name_field(o.alias_text.substr(0, 36))->data() : c.user.user_name,
                36);
    return o;
}

// Call once, after parse_node_options. The order matters: the config gives the node offset and
// perhaps the charset, the drop file needs both, the names need the final charset, and the folder
// checks need the final drives.
void complete_node_options(node_options &o)
{
    node::node_run &c = o.context;
    auto given = [&](const char *option) { return o.given.count(option) != 0; };

    try {
        o.config = load_config(o.config_path);
        if (!o.config && !o.dropfile.empty())
            fail("no " + std::string(default_config_name) + " in " +
                 shown(std::filesystem::current_path().string()) +
                 ": a drop file gives no node count or folders; start the door in the BBS "
                 "folder or give --config FILE");
        if (o.config) {
            const config_file &f = *o.config;
            bbs_settings b = read_bbs_settings(f);
            // The pattern for the settings below: with --nodes 5 typed and nodes = 10 in the file,
            // the count is 5.
            if (b.nodes && !given("--nodes"))
                c.nodes = *b.nodes;
            if (b.system_dir && !given("--system-dir")) {
                c.system_dir = *b.system_dir;
                // find cannot give null here, as b.system_dir is set from the same lookup; it is
                // asked again for the line number.
                o.system_dir_from = config_origin(f, *f.find("bbs", "system-dir"), "system-dir");
            }
            if (b.text_dir && !given("--text-dir")) {
                c.text_dir = *b.text_dir;
                o.text_dir_from = config_origin(f, *f.find("bbs", "text-dir"), "text-dir");
            }
            // Drives are taken as a whole set: one --drive puts aside every drive of the config
            // file.
            if (!b.drives.empty() && !given("--drive"))
                c.drives = b.drives;
            if (b.charset && !given("--charset"))
                c.charset = *b.charset;
            if (b.multitasker && !given("--multitasker"))
                c.profile = pc::multitasker_from_name(*b.multitasker).value_or(c.profile);
            if (b.node_offset && !given("--node-offset"))
                o.node_offset = *b.node_offset;
            if (b.log && !given("--log"))
                o.log_path = *b.log;
            o.lease = b.lease;
        }
    } catch (const config_error &e) {
        fail(e.message);
    }

    if (!o.dropfile.empty()) {
        try {
            o.door = read_dropfile(o.dropfile);
        } catch (const dropfile_error &e) {
            fail(e.message);
        }
        dropfile &d = *o.door;
        // With a drop file the charset is cp437 unless an option or the config file names one.
        if (!given("--charset") && !(o.config && o.config->find("bbs", "charset")))
            c.charset = "cp437";
        if (!given("--node")) {
            // The sum is made in int, so it can be tested before the cast could wrap it. Node 3
            // with an offset of 100 becomes 103. A node given by --node is used as it is, without
            // the offset.
            if (d.node + o.node_offset > 32767)
                fail("the drop file's node " + std::to_string(d.node) + " and the node offset " +
                     std::to_string(o.node_offset) + " go beyond node 32767");
            c.node = static_cast<std::int16_t>(d.node + o.node_offset);
        }
        if (!given("--rip"))
            c.rip = d.rip;
        // RIP brings ANSI with it, also when --rip is typed and the drop file says plain text.
        c.ansi = d.ansi || c.rip;
        try {
            channel ch = choose_channel(d, 0);
            c.socket_fd = ch.socket_fd;
            c.telnet = ch.telnet;
            if (!ch.note.empty())
                o.notes.push_back(ch.note);
        } catch (const dropfile_error &e) {
            fail(e.message);
        }
        // A note and not an error: the run goes on.
        if (c.node > c.nodes)
            o.notes.push_back("node " + std::to_string(c.node) + " is above the node count " +
                              std::to_string(c.nodes) +
                              ": the other nodes never see this one (set nodes, or a "
                              "node-offset for this package's doors)");
    }

    // Not known before this point, since the option, the config and the drop file each have a say
    // in the charset.
    bool utf8 = c.charset == "utf8";
    if (o.user_set)
        set_name(c.user.user_name, "--user", o.user_text, utf8, false);
    else if (o.door)
        set_name(c.user.user_name, "the drop file's name", o.door->user_name, utf8, true);
    // Stands after the user name because the last resort copies that finished field. With --user
    // typed and a drop file, the alias is still the drop file's.
    if (o.alias_set)
        set_name(c.user.user_alt_name, "--alias", o.alias_text, utf8, false);
    else if (o.door)
        set_name(c.user.user_alt_name, "the drop file's alias", o.door->alias, utf8, true);
    else
        std::memcpy(c.user.user_alt_name, c.user.user_name, 36);

    // With no drive from an option or the config, the current folder serves as C:.
    if (c.drives.empty())
        c.drives.emplace_back('C', std::filesystem::current_path().string());
    check_drive(c, c.system_dir, o.system_dir_from);
    if (!c.text_dir.empty())
        check_drive(c, c.text_dir, o.text_dir_from);

    // Made before the run so that a wrong path cannot cost a file: each check passes a test that
    // knows its own kind of file by its first bytes.
    check_output(c.trace_path, "--trace", looks_like_trace, "a trace");
    check_output(c.caller_log_path, "--caller-log", looks_like_caller_log, "a caller log");
    check_output(o.log_path, "--log", looks_like_sysop_log, "a log of bbshost's notes");
    // The run rewrites the whole file: never over something that is not a
    // local screen, such as a config file named by mistake.
    pc::text_screen screen;
    // A path that does not exist yet is fine; one that does must load as a screen.
    if (!c.local_screen_path.empty() && ::access(c.local_screen_path.c_str(), F_OK) == 0 &&
        !pc::load_screen(screen, c.local_screen_path))
        fail("--local-screen: " + c.local_screen_path +
             " is not a local screen file; it would be overwritten");
    // The content was judged just above, so this test accepts anything and leaves the other checks
    // to check_output_file.
    check_output(
        c.local_screen_path, "--local-screen", [](std::string_view) { return true; },
        "a local screen");
}

// Takes join_dir and pause as already chosen by the caller. The two given flags and the config
// serve to name the source in a message: the option first, then the config line, then the default.
void check_session_values(const node_options &o, const std::string &join_dir, bool join_dir_given,
                          const std::string &pause, bool pause_given)
{
    const config_value *v = o.config ? o.config->find("session", "join-dir") : nullptr;
    std::string from = join_dir_given ? "--join-dir"
                       : v            ? config_origin(*o.config, *v, "join-dir")
                                      : "the default join folder";
    auto folder = parse_dos_folder(join_dir);
    if (!folder)
        fail(from + " takes " + dos_folder_rule + ", not '" + shown(join_dir) + "'");
    // Uses the drives of o.context, so complete_node_options must have run before.
    check_drive(o.context, *folder, from);

    v = o.config ? o.config->find("session", "pause") : nullptr;
    from = pause_given ? "--pause" : v ? config_origin(*o.config, *v, "pause") : "pause";
    if (!parse_number(pause, 0, 32767))
        fail(from + " takes a whole number of seconds from 0 to 32767, not '" + shown(pause) + "'");
}

} // namespace bbshost
