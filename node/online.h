// The host's files about who is on: the node's record in ONLINE.PRO and its
// activity text in USERDOES.<node>, both in the system folder. Several node
// sessions keep the same ONLINE.PRO, each writing only its own record.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "node/file_layouts.h"

namespace node
{

constexpr std::size_t online_record_size = ONLINE_RECORD_SIZE;
constexpr std::size_t online_name_size = ONLINE_NAME_SIZE;
constexpr std::size_t online_info_size = ONLINE_INFO_SIZE;
constexpr std::size_t activity_record_size = ACTIVITY_SIZE;

// The 64 bytes of a record: name and info cut to leave room for their NULs.
std::string online_record(std::string_view name, std::string_view info);

// Writes the record of `node` (1-based) into the file at `path`, created
// when missing and first grown with empty records to `nodes` records. Only
// the node's own 64 bytes are written, in one pwrite at their offset; the
// growth is done under a lock so that two sessions growing the file at
// once cannot cut each other's records; a lock another process holds is
// waited for a few seconds at most. False on any failure.
bool write_online_record(const std::string &path, int node, int nodes, std::string_view name,
                         std::string_view info);
// Writes 64 zero bytes at the node's place: nobody on.
bool clear_online_record(const std::string &path, int node, int nodes);

// The activity text, written as joinview writes it: the text, a NUL and
// zeros up to 21 bytes (the text is cut to 20).
bool write_activity(const std::string &path, std::string_view text);
// The text up to its NUL; empty for a missing file.
std::string read_activity(const std::string &path);

struct online_node {
    int node = 0;
    bool on = false; // a caller is on: the name sorts after one blank
    std::string name, info, activity;
};

// Every node from 1 to `nodes` as ONLINE.PRO tells it (a record beyond the
// end of the file is an empty one), with the activity of each node that has
// a caller from the file activity_path(n) names.
std::vector<online_node> read_online(const std::string &path, int nodes,
                                     const std::function<std::string(int)> &activity_path);

} // namespace node
