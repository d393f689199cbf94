// The DOS path mapping on any text: a mapped path stays inside its drive's
// root. ".." at the root stays at the root, as on DOS; no component of the
// native path below the root is "", "." or "..".
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "node/dos_path.h"

namespace
{

struct drives {
    std::string c, d;
    node::drive_table table;
    drives()
    {
        auto base = std::filesystem::temp_directory_path() / "join-fuzz-paths";
        c = (base / "c").string();
        d = (base / "d").string();
        std::filesystem::create_directories(c + "/PB/TEXT");
        std::filesystem::create_directories(c + "/Join");
        std::filesystem::create_directories(d);
        table.add('C', c);
        table.add('d', d);
    }
};

bool inside(const std::string &path, const std::string &root)
{
    if (path == root)
        return true;
    if (path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
        return false;
    std::string_view rest(path);
    rest.remove_prefix(root.size() + 1);
    for (;;) {
        size_t cut = rest.find('/');
        std::string_view part = rest.substr(0, cut);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != part.npos)
            return false;
        if (cut == std::string_view::npos)
            return true;
        rest.remove_prefix(cut + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static drives d;
    std::string dos(reinterpret_cast<const char *>(data), size);
    auto native = d.table.map(dos);
    if (!native)
        return 0;
    if (!inside(*native, d.c) && !inside(*native, d.d))
        std::abort();
    // The same path maps the same way the second time (directories cached).
    if (d.table.map(dos) != native)
        std::abort();
    return 0;
}
