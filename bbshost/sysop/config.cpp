// The config file, read with inih. inih gives no line numbers to its
// handler, so the text is fed through a reader of our own that counts them.
#include "bbshost/sysop/config.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include <ini.h>
#include <sys/stat.h>

#include "bbshost/sysop/node_options.h"
#include "bbshost/sysop/shown.h"
#include "bbshost/sysop/sysop_file.h"

namespace fs = std::filesystem;

namespace bbshost
{

namespace
{

std::string lower(std::string_view text)
{
    // The cast to unsigned char below matters: tolower is undefined for a negative char, which a
    // byte above 0x7F can be.
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool same(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && lower(a) == lower(b);
}

// inih pulls the text a line at a time through this, as through fgets.
struct line_reader {
    // A view, as is current: the text must outlive the parse.
    std::string_view text;
    size_t at = 0;
    int line = 0;             // the line being parsed, from 1
    bool line_ended = true;   // the last piece ended its line
    std::string_view current; // the raw line being parsed
    int too_long = 0;         // the first line longer than inih's buffer
    config_file *config = nullptr;
};

// Keeps the contract of fgets: at most num - 1 bytes and a NUL, the newline included, null at the
// end of the text. A line that does not fit comes in pieces over several calls, and line_ended
// tells the next call whether it starts a new line or goes on with the old one.
char *read_line(char *str, int num, void *stream)
{
    auto &r = *static_cast<line_reader *>(stream);
    if (r.at >= r.text.size() || num < 2)
        return nullptr;
    size_t end = r.text.find('\n', r.at);
    // One past the newline, or the end of the text when the last line has none.
    size_t line_end = end == std::string_view::npos ? r.text.size() : end + 1;
    size_t take = std::min(line_end - r.at, static_cast<size_t>(num - 1));
    if (r.line_ended) {
        ++r.line;
        r.current = r.text.substr(r.at, line_end - r.at);
        // inih names no section that holds no key: note every header.
        std::string_view head = r.current;
        while (!head.empty() && std::isspace(static_cast<unsigned char>(head.front())))
            head.remove_prefix(1);
        size_t close = head.find(']');
        // For "[Serve]" close is 6, so the five characters from 1 on are noted, as "serve".
        if (r.config && !head.empty() && head[0] == '[' && close != std::string_view::npos)
            r.config->add_section(lower(head.substr(1, close - 1)), r.line);
    } else if (r.too_long == 0) {
        // A second piece of the same line means it did not fit. With num 200 a piece holds 199
        // bytes: 198 characters and the newline.
        r.too_long = r.line;
    }
    std::memcpy(str, r.text.data() + r.at, take);
    str[take] = '\0';
    r.at += take;
    r.line_ended = r.at == line_end;
    return str;
}

struct parse_state {
    line_reader reader;
    config_file *config;
    int indented = 0; // the first indented line: inih would join it to the value above
};

int on_value(void *user, const char *section, const char *name, const char *value)
{
    auto &p = *static_cast<parse_state *>(user);
    // inih hands over the name and value already stripped, so the indent shows only in the raw
    // line. The line is noted, not stored, and parse_config_text throws for it afterwards.
    if (!p.reader.current.empty() &&
        std::isspace(static_cast<unsigned char>(p.reader.current[0]))) {
        if (p.indented == 0)
            p.indented = p.reader.line;
        // Nonzero tells inih that all is well; 0 would make it report this line as a bad one.
        return 1;
    }
    std::string s = lower(section);
    // Keys above any header come with an empty section and so join those of [bbs]. The strings are
    // copied here, as inih reuses its buffers.
    p.config->add({s.empty() ? "bbs" : s, lower(name), {value, p.reader.line}});
    return 1;
}

} // namespace

const config_value *config_file::find(std::string_view section, std::string_view key) const
{
    // No early exit, so a later entry wins: "nodes = 2" and then "nodes = 4" gives 4. The pointer
    // leads into entries_, and an add() may leave it dangling.
    const config_value *found = nullptr;
    for (auto &e : entries_)
        if (same(e.section, section) && same(e.key, key))
            found = &e.value;
    return found;
}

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

void config_file::refuse_unknown_sections(const std::vector<std::string_view> &known) const
{
    // Names are compared exactly, which works because read_line stored them in lower case; known
    // must be lower case too. A header without keys is refused as well, while keys above any
    // header are not looked at here.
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
    // 0 when all lines parsed, the number of the first bad line, or a negative number when inih
    // itself failed.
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

std::optional<config_file> load_config(const std::string &given_path)
{
    if (!given_path.empty())
        return read_config_file(given_path);
    // lstat does not follow links, so a link that leads nowhere still counts as a config file and
    // goes on to read_config_file instead of passing for none.
    struct stat st;
    if (::lstat(default_config_name, &st) != 0)
        return std::nullopt;
    return read_config_file(default_config_name);
}

bbs_settings read_bbs_settings(const config_file &config)
{
    // The values are checked by the same code that completes a node's options, on a scratch set. A
    // usage_error from it becomes a config_error, the type callers of this function expect.
    node_options o;
    try {
        complete_from_config(o, config, "bbs");
    } catch (const usage_error &e) {
        throw config_error{e.message};
    }
    bbs_settings b;
    // The scratch options have a value whether or not the file set one, so a setting is copied
    // only if its key is there; otherwise the optional stays empty.
    auto has = [&](const char *key) { return config.find("bbs", key) != nullptr; };
    const node::node_run &c = o.context;
    if (has("nodes"))
        b.nodes = c.nodes;
    if (has("system-dir"))
        b.system_dir = c.system_dir;
    if (has("text-dir"))
        b.text_dir = c.text_dir;
    b.drives = c.drives;
    if (has("charset"))
        b.charset = c.charset;
    // Taken as the file spells it, since the setting is a profile name; has() makes sure that
    // find() is not null.
    if (has("multitasker"))
        b.multitasker = config.find("bbs", "multitasker")->value;
    if (has("node-offset"))
        b.node_offset = o.node_offset;
    if (has("log"))
        b.log = o.log_path;
    b.lease = o.lease;
    return b;
}

} // namespace bbshost
