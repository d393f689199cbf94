// DOS paths on Linux. Directories are found without regard to case, each
// folder listed once for all the folders in it; file names are taken in upper case, as DOS stores
// them, so that an existence test is one system call.
#include "node/dos_path.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <strings.h>
#include <vector>

namespace host
{

namespace
{

std::string upper(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The name of names that equals name without regard to case; an exact
// match wins. Empty when there is none.
std::string match(const std::vector<std::string> &names, const std::string &name)
{
    std::string found;
    for (auto &n : names) {
        if (n == name)
            return n;
        if (found.empty() && ::strcasecmp(name.c_str(), n.c_str()) == 0)
            found = n;
    }
    return found;
}

std::string find_entry(const std::string &dir, const std::string &name)
{
    return match(folder_names(dir), name);
}

} // namespace

std::vector<std::string> folder_names(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            names.emplace_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

std::string find_any_case(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string entry = find_entry(dir, path.substr(slash + 1));
    return entry.empty() ? "" : dir + "/" + entry;
}

std::string drive_table::entry(const std::string &dir, const std::string &name) const
{
    if (auto it = listed_.find(dir); it != listed_.end())
        if (std::string found = match(it->second, name); !found.empty())
            return found;
    return match(listed_[dir] = folder_names(dir), name);
}

bool drive_table::add(char letter, std::string native_root)
{
    char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    if (drive < 'A' || drive > 'Z' || native_root.empty())
        return false;
    while (native_root.size() > 1 && native_root.back() == '/')
        native_root.pop_back();
    roots_[drive] = native_root;
    resolved_.clear();
    listed_.clear();
    return true;
}

std::optional<std::string> drive_table::root(char letter) const
{
    auto it = roots_.find(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
    if (it == roots_.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> drive_table::map(std::string_view dos_path) const
{
    char drive = 'C';
    if (dos_path.size() >= 2 && dos_path[1] == ':') {
        drive = static_cast<char>(std::toupper(static_cast<unsigned char>(dos_path[0])));
        dos_path.remove_prefix(2);
    }
    auto base = root(drive);
    if (!base)
        return std::nullopt;

    std::vector<std::string_view> parts;
    bool first = true;
    while (!dos_path.empty()) {
        size_t cut = dos_path.find_first_of("\\/");
        std::string_view part = dos_path.substr(0, cut);
        if (cut == 0 && first) {
            // a leading separator: from the root, as every path here is
        } else if (part.empty()) {
            return std::nullopt; // "\\" inside a path names nothing on DOS
        } else if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (part != ".") {
            if (part.find('\0') != std::string_view::npos ||
                part.find('/') != std::string_view::npos)
                return std::nullopt;
            parts.push_back(part);
        }
        first = false;
        if (cut == std::string_view::npos)
            break;
        dos_path.remove_prefix(cut + 1);
    }
    if (parts.empty())
        return *base;

    std::string native = *base;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string key = native + '/' + upper(parts[i]);
        auto it = resolved_.find(key);
        if (it != resolved_.end()) {
            native = it->second;
            continue;
        }
        std::string entry = this->entry(native, std::string(parts[i]));
        if (entry.empty()) {
            // Not there (yet): the folders from here on in upper case, as
            // DOS would make them; nothing of it is kept, so the folder is
            // looked for again once somebody makes it.
            for (size_t j = i; j < parts.size(); ++j)
                native += '/' + upper(parts[j]);
            return native;
        }
        native += '/' + entry;
        resolved_[key] = native;
    }
    return native + '/' + upper(parts.back());
}

std::string_view dos_extension(std::string_view name)
{
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool parse_drive(std::string_view text, char &letter, std::string &root)
{
    if (text.size() < 3 || text[1] != '=' || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    root = std::string(text.substr(2));
    return !root.empty();
}

} // namespace host
