// The config file, read with inih. inih gives no line numbers to its
// handler, so the text is fed through a reader of our own that counts them.
#include "bbshost/config.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include <ini.h>
#include <sys/stat.h>

#include "bbshost/node_options.h"
#include "bbshost/sysop_file.h"
#include "host/pc/pc.h"
#include "node/dos_path.h"

namespace fs = std::filesystem;

namespace bbshost
{

namespace
{

// The cast to unsigned char matters: std::tolower on a negative char, such as a byte from 0x80 up
// where char is signed, is undefined.
std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Comparing the sizes first spares the two lowered copies when the lengths already differ.
bool same(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && lower(a) == lower(b);
}

// inih pulls the text a line at a time through this, as through fgets.
struct line_reader {
    // A view, so the caller's text must outlive the parse.
    std::string_view text;
    size_t at = 0;
    int line = 0;             // the line being parsed, from 1
    bool line_ended = true;   // the last piece ended its line
    std::string_view current; // the raw line being parsed
    int too_long = 0;         // the first line longer than inih's buffer
    config_file *config = nullptr;
};

// Keeps the contract of fgets: at most num - 1 bytes, the newline included, then a NUL, and null
// at the end of the text. A longer line goes out in pieces: with a num of 200, a line of 250
// characters and its newline leaves as 199 bytes and then 52, and still counts as one line.
char *read_line(char *str, int num, void *stream)
{
    auto &r = *static_cast<line_reader *>(stream);
    if (r.at >= r.text.size() || num < 2)
        return nullptr;
    size_t end = r.text.find('\n', r.at);
    // One past the newline, so that the newline stays in the piece. A last line without one ends
    // with the text.
    size_t line_end = end == std::string_view::npos ? r.text.size() : end + 1;
    size_t take = std::min(line_end - r.at, static_cast<size_t>(num - 1));
    if (r.line_ended) {
        ++r.line;
        // The whole raw line, even when str has room for part of it: on_value looks here for the
        // indent that inih strips.
        r.current = r.text.substr(r.at, line_end - r.at);
        // inih names no section that holds no key: note every header.
        std::string_view head = r.current;
        // A blank line is used up here, its newline being a space too, which is why head is tested
        // for empty again below.
        while (!head.empty() && std::isspace(static_cast<unsigned char>(head.front())))
            head.remove_prefix(1);
        // The name runs from after the '[' to the first ']': in "[Serve] ; x" close is 6, and the
        // 5 characters from position 1 give "serve".
        size_t close = head.find(']');
        if (r.config && !head.empty() && head[0] == '[' && close != std::string_view::npos)
            r.config->add_section(lower(head.substr(1, close - 1)), r.line);
    } else if (r.too_long == 0) {
        // A second piece of the same line: line has not moved since the first, so it is still the
        // long line's number.
        r.too_long = r.line;
    }
    std::memcpy(str, r.text.data() + r.at, take);
    str[take] = '\0';
    r.at += take;
    r.line_ended = r.at == line_end;
    return str;
}

// What both callbacks share. inih calls on_value while it works on the line it has just read, so
// the reader's line and current belong to that value.
struct parse_state {
    line_reader reader;
    config_file *config;
    int indented = 0; // the first indented line: inih would join it to the value above
};

// Returns 1 throughout because inih takes 0 for an error. An indented line is noted and left out
// instead, so that parse_config_text can report it in words of its own.
int on_value(void *user, const char *section, const char *name, const char *value)
{
    auto &p = *static_cast<parse_state *>(user);
    if (!p.reader.current.empty() &&
        std::isspace(static_cast<unsigned char>(p.reader.current[0]))) {
        if (p.indented == 0)
            p.indented = p.reader.line;
        return 1;
    }
    std::string s = lower(section);
    // Keys above the first header count as [bbs]. Section and key are lowered; the value keeps its
    // case, as paths need.
    p.config->add({s.empty() ? "bbs" : s, lower(name), {value, p.reader.line}});
    return 1;
}

std::string dos_folder(const config_file &config, const config_value &v, const char *key)
{
    auto path = parse_dos_folder(v.value);
    if (!path)
        throw config.error(v.line, std::string(key) + " takes " + dos_folder_rule + ", not '" +
                                       shown(v.value) + "'");
    return *path;
}

} // namespace

// Runs through to the end on purpose: when a key is repeated, the last entry wins. The pointer
// leads into entries_, so it holds only while this object lives unchanged; null means no such key.
const config_value *config_file::find(std::string_view section, std::string_view key) const
{
    const config_value *found = nullptr;
    for (auto &e : entries_)
        if (same(e.section, section) && same(e.key, key))
            found = &e.value;
    return found;
}

// For keys that may be repeated, such as drive: copies of every match, in the order of entries_.
std::vector<config_value> config_file::all(std::string_view section, std::string_view key) const
{
    std::vector<config_value> found;
    for (auto &e : entries_)
        if (same(e.section, section) && same(e.key, key))
            found.push_back(e.value);
    return found;
}

std::vector<config_entry> config_file::section(std::string_view section) const
{
    std::vector<config_entry> found;
    for (auto &e : entries_)
        if (same(e.section, section))
            found.push_back(e);
    return found;
}

// Returns the error rather than throwing it, so that the throw stands in the caller's code. The
// message reads "path:12: text".
config_error config_file::error(int line, const std::string &message) const
{
    return {path_ + ":" + std::to_string(line) + ": " + message};
}

void config_file::refuse_unknown_keys(std::string_view section,
                                      const std::vector<std::string_view> &known) const
{
    for (auto &e : entries_) {
        if (!same(e.section, section))
            continue;
        bool ok = std::any_of(known.begin(), known.end(),
                              [&](std::string_view k) { return same(k, e.key); });
        if (!ok)
            throw error(e.value.line,
                        "unknown key '" + shown(e.key) + "' in [" + shown(e.section) + "]");
    }
}

// Unlike the key check, this compares exactly: read_line lowers the names it notes, so known must
// be in lower case. Headers with no keys under them are checked too.
void config_file::refuse_unknown_sections(const std::vector<std::string_view> &known) const
{
    for (auto &[name, line] : sections_)
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            std::string names;
            for (auto k : known)
                names += (names.empty() ? "[" : ", [") + std::string(k) + "]";
            throw error(line, "unknown section [" + shown(name) + "]; the sections are " + names);
        }
}

const std::vector<std::string_view> config_sections = {"bbs", "session", "serve"};

config_file parse_config_text(std::string_view text, const std::string &path)
{
    config_file config(path);
    parse_state p;
    p.reader.text = text;
    p.reader.config = &config;
    p.config = &config;
    // inih gives back 0 for success, the number of the first bad line, or a negative number when
    // it could not read.
    int bad = ::ini_parse_stream(read_line, &p.reader, on_value, &p);
    if (p.reader.too_long && (bad == 0 || p.reader.too_long <= bad))
        throw config.error(p.reader.too_long, "the line is too long (at most 198 characters)");
    if (bad > 0)
        throw config.error(bad, "not a 'key = value' line, a [section] or a comment");
    if (bad < 0)
        throw config_error{path + ": cannot be read"};
    if (p.indented)
        throw config.error(p.indented, "an indented line: write every key at the start of a line");
    return config;
}

config_file read_config_file(const std::string &path)
{
    std::string why;
    auto text = read_sysop_file(path, config_size_limit, why);
    if (!text)
        throw config_error{path + ": " + why};
    return parse_config_text(*text, path);
}

// A path that was given must be readable, or this throws. The default file may be missing, and
// nullopt then says there is no config.
std::optional<config_file> load_config(const std::string &given_path)
{
    if (!given_path.empty())
        return read_config_file(given_path);
    struct stat st;
    // lstat looks at the name itself, so a symbolic link whose target is gone still goes to
    // read_config_file and does not pass for no config.
    if (::lstat(default_config_name, &st) != 0)
        return std::nullopt;
    return read_config_file(default_config_name);
}

// Throws at the first bad value. A key that is absent leaves its field as bbs_settings starts it,
// so complete_node_options can tell which settings the file made.
bbs_settings read_bbs_settings(const config_file &config)
{
    config.refuse_unknown_sections(config_sections);
    config.refuse_unknown_keys("bbs", {"nodes", "system-dir", "text-dir", "drive", "charset",
                                       "multitasker", "node-offset", "log", "lease"});
    bbs_settings b;
    if (auto v = config.find("bbs", "nodes")) {
        auto n = parse_node_count(v->value);
        if (!n)
            throw config.error(v->line, std::string("nodes takes ") + node_count_rule + ", not '" +
                                            shown(v->value) + "'");
        b.nodes = *n;
    }
    if (auto v = config.find("bbs", "node-offset")) {
        auto n = parse_node_offset(v->value);
        if (!n)
            throw config.error(v->line, std::string("node-offset takes ") + node_offset_rule +
                                            ", not '" + shown(v->value) + "'");
        b.node_offset = *n;
    }
    if (auto v = config.find("bbs", "log")) {
        // An empty name would resolve to the config file's own folder.
        if (v->value.empty())
            throw config.error(v->line, "log takes a file name");
        fs::path file(v->value);
        // A relative name counts from the config file's folder, not the current one: with the
        // config in /srv/bbs, "logs/../notes.log" becomes /srv/bbs/notes.log.
        b.log = (file.is_absolute() ? file : fs::absolute(config.path()).parent_path() / file)
                    .lexically_normal()
                    .string();
    }
    if (auto v = config.find("bbs", "system-dir"))
        b.system_dir = dos_folder(config, *v, "system-dir");
    if (auto v = config.find("bbs", "text-dir"))
        b.text_dir = dos_folder(config, *v, "text-dir");
    fs::path base = fs::absolute(config.path()).parent_path();
    // Each drive line adds a drive, hence all() and not find().
    for (auto &v : config.all("bbs", "drive")) {
        char letter;
        std::string root;
        if (!host::parse_drive(v.value, letter, root))
            throw config.error(v.line, "drive takes LETTER=FOLDER, such as C=/srv/bbs, not '" +
                                           shown(v.value) + "'");
        fs::path folder = fs::path(root).is_absolute() ? fs::path(root) : base / root;
        folder = folder.lexically_normal();
        std::error_code ec;
        // With ec, a folder that cannot be looked at gives false, and so the error below with its
        // line number, not a filesystem exception.
        if (!fs::is_directory(folder, ec))
            throw config.error(v.line, "drive " + std::string(1, letter) + ": no folder " +
                                           shown(folder.string()));
        b.drives.emplace_back(letter, folder.string());
    }
    if (auto v = config.find("bbs", "charset")) {
        if (!is_charset(v->value))
            throw config.error(v->line, std::string("charset takes ") + charset_rule + ", not '" +
                                            shown(v->value) + "'");
        b.charset = v->value;
    }
    if (auto v = config.find("bbs", "multitasker")) {
        if (!pc::multitasker_from_name(v->value))
            throw config.error(v->line, std::string("multitasker takes one of ") +
                                            pc::multitasker_names() + ", not '" + shown(v->value) +
                                            "'");
        b.multitasker = v->value;
    }
    if (auto v = config.find("bbs", "lease")) {
        auto n = parse_number(v->value, 2, 3600);
        if (!n)
            throw config.error(v->line, "lease takes a whole number of seconds from 2 to 3600, "
                                        "not '" +
                                            shown(v->value) + "'");
        b.lease = static_cast<int>(*n);
    }
    return b;
}

} // namespace bbshost
