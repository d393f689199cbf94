#include "bbshost/node_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <filesystem>

#include "node/dos_path.h"
#include "host/pc/pc.h"

namespace bbshost
{

std::optional<long long> parse_number(const std::string &text, long long low, long long high)
{
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 0);
    if (*end || errno || value < low || value > high)
        return std::nullopt;
    return value;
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
            std::string digits = text.substr(i + 1, 2);
            if (digits.size() != 2 || !std::isxdigit(static_cast<unsigned char>(digits[0])) ||
                !std::isxdigit(static_cast<unsigned char>(digits[1])))
                return std::nullopt;
            out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 16));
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
    std::string field(36, '\0');
    std::memcpy(field.data(), name.data(), name.size());
    return field;
}

namespace
{

[[noreturn]] void fail(const std::string &message)
{
    throw usage_error{message};
}

std::int16_t node_number(const std::string &option, const std::string &value)
{
    auto n = parse_number(value, -32768, 32767);
    if (!n)
        fail(option + " needs a whole number from -32768 to 32767, not '" + value + "'");
    return static_cast<std::int16_t>(*n);
}

void set_name(char *field, const std::string &option, const std::string &value)
{
    auto f = name_field(value);
    if (!f)
        fail(option + " takes a name of at most 36 characters");
    std::memcpy(field, f->data(), 36);
}

// The same rule as the config file's: a folder of the plug-ins is a DOS
// path, or every file of the run would quietly be missing.
std::string dos_folder(const std::string &option, const std::string &path)
{
    if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' ||
        path[2] != '\\')
        fail(option + " takes a DOS path such as C:\\PB\\, not '" + path + "'");
    return path.back() == '\\' ? path : path + '\\';
}

// Files a run will write must be writable before it starts. The test
// leaves nothing behind: a refused run writes nothing.
void check_writable(const std::string &path, const char *option)
{
    if (path.empty())
        return;
    bool existed = ::access(path.c_str(), F_OK) == 0;
    std::FILE *f = std::fopen(path.c_str(), "a");
    if (!f)
        fail(std::string(option) + ": cannot write " + path + ": " + std::strerror(errno));
    std::fclose(f);
    if (!existed)
        std::remove(path.c_str());
}

} // namespace

node_options parse_node_options(const std::vector<std::string> &args, size_t first,
                                bool plugin_follows)
{
    node_options o;
    node::node_run &c = o.context;
    bool drives_given = false;
    size_t i = first;
    auto value = [&](const std::string &option) -> std::string {
        if (i + 1 >= args.size())
            fail(option + " needs a value");
        return args[++i];
    };

    for (; i < args.size(); ++i) {
        const std::string &a = args[i];
        o.given.insert(a);
        if (a == "--") {
            if (!plugin_follows)
                fail("'--' is not taken here");
            o.plugin.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        } else if (a == "--node") {
            c.node = node_number(a, value(a));
        } else if (a == "--nodes") {
            c.nodes = node_number(a, value(a));
        } else if (a == "--user") {
            set_name(c.user.user_name, a, value(a));
            o.user_set = true;
        } else if (a == "--alias") {
            set_name(c.user.user_alt_name, a, value(a));
            o.alias_set = true;
        } else if (a == "--flags") {
            std::string v = value(a);
            auto n = parse_number(v, 0, 0xFFFFFFFFLL);
            if (!n)
                fail("--flags needs a number from 0 to 4294967295 (0x prefix for hex), not '" + v +
                     "'");
            c.user.user_flags = static_cast<std::uint32_t>(*n);
        } else if (a == "--system-dir") {
            c.system_dir = dos_folder(a, value(a));
        } else if (a == "--drive") {
            char letter;
            std::string root;
            if (!host::parse_drive(value(a), letter, root))
                fail("--drive takes LETTER=FOLDER, such as C=/srv/bbs");
            std::error_code ec;
            if (!std::filesystem::is_directory(root, ec))
                fail("--drive " + std::string(1, letter) + ": no folder " + root);
            if (!drives_given)
                c.drives.clear();
            drives_given = true;
            c.drives.emplace_back(letter, root);
        } else if (a == "--text-dir") {
            c.text_dir = dos_folder(a, value(a));
        } else if (a == "--rip") {
            c.rip = true;
        } else if (a == "--charset") {
            c.charset = value(a);
            if (c.charset != "utf8" && c.charset != "cp437")
                fail("--charset takes utf8 or cp437");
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
        } else if (a == "--dropfile") {
            o.dropfile = value(a);
        } else if (a == "--config") {
            o.config_path = value(a);
        } else {
            fail("unknown option '" + a + "'");
        }
    }
    if (plugin_follows && o.plugin.empty())
        fail("no plug-in given: bbshost run [options] -- PLUGIN [ARGS...]");
    if (!o.user_set)
        std::memcpy(c.user.user_name, "SYSOP", 6);
    if (!o.alias_set)
        std::memcpy(c.user.user_alt_name, c.user.user_name, 36);
    return o;
}

} // namespace bbshost

namespace bbshost
{

void complete_node_options(node_options &o)
{
    node::node_run &c = o.context;
    auto given = [&](const char *option) { return o.given.count(option) != 0; };

    try {
        o.config = load_config(o.config_path);
        if (o.config) {
            bbs_settings b = read_bbs_settings(*o.config);
            if (b.nodes && !given("--nodes"))
                c.nodes = *b.nodes;
            if (b.system_dir && !given("--system-dir"))
                c.system_dir = *b.system_dir;
            if (b.text_dir && !given("--text-dir"))
                c.text_dir = *b.text_dir;
            if (!b.drives.empty() && !given("--drive"))
                c.drives = b.drives;
            if (b.charset && !given("--charset"))
                c.charset = *b.charset;
            if (b.multitasker && !given("--multitasker"))
                c.profile = pc::multitasker_from_name(*b.multitasker).value_or(c.profile);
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
        const dropfile &d = *o.door;
        if (!o.user_set)
            set_name(c.user.user_name, "the drop file's name", d.user_name);
        if (!o.alias_set)
            set_name(c.user.user_alt_name, "the drop file's alias", d.alias);
        if (!given("--node"))
            c.node = d.node;
        if (!given("--rip"))
            c.rip = d.rip;
        c.ansi = d.ansi || c.rip;
        c.socket_fd = d.socket_fd;
        c.telnet = d.telnet;
        if (!given("--charset") && !(o.config && o.config->find("bbs", "charset")))
            c.charset = "cp437";
    }

    if (c.drives.empty())
        c.drives.emplace_back('C', std::filesystem::current_path().string());

    check_writable(c.trace_path, "--trace");
    check_writable(c.caller_log_path, "--caller-log");
    // The run rewrites the whole file: never over something that is not a
    // local screen, such as a config file named by mistake.
    pc::text_screen screen;
    if (!c.local_screen_path.empty() && ::access(c.local_screen_path.c_str(), F_OK) == 0 &&
        !pc::load_screen(screen, c.local_screen_path))
        fail("--local-screen: " + c.local_screen_path +
             " is not a local screen file; it would be overwritten");
    check_writable(c.local_screen_path, "--local-screen");
}

} // namespace bbshost
