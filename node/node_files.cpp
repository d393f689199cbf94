/*
 * Builds DOS paths from the run's system folder and maps them through a drive table filled once in
 * the constructor. An unmapped drive comes out as an empty string.
 */
#include "node/node_files.h"

#include <filesystem>

namespace node
{

node::drive_table drive_table_of(const node_run &run)
{
    node::drive_table drives;
    for (auto &[letter, root] : run.drives)
        drives.add(letter, root);
    return drives;
}

node_files::node_files(const node_run &run)
    : drives_(drive_table_of(run)), system_dir_(run.system_dir)
{
}

std::string node_files::native(const std::string &dos_path) const
{
    return drives_.map(dos_path).value_or("");
}

std::string node_files::folder(const std::string &dos_dir) const
{
    if (dos_dir.empty())
        return "";
    // The map upper-cases a last name but looks folders up in any case, so a dummy "X" is added
    // and cut off again: "C:\PB" may give "/srv/pb/X", then "/srv/pb".
    std::string path = native(dos_dir + (dos_dir.back() == '\\' ? "X" : "\\X"));
    return path.empty() ? "" : path.substr(0, path.find_last_of('/'));
}

std::string node_files::online() const
{
    return native(system_dir_ + ONLINE_FILE_NAME);
}

std::string node_files::activity(int node) const
{
    return native(system_dir_ + ACTIVITY_FILE_STEM "." + std::to_string(node));
}

std::string local_screen_file(const std::string &path, int node)
{
    std::error_code ec;
    if (path.empty() || node < 1 || !std::filesystem::is_directory(path, ec))
        return path;
    return (std::filesystem::path(path) / ("NODE" + std::to_string(node))).string();
}

} // namespace node
