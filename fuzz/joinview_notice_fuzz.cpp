// joinview reading a join file of any bytes: the data is one file addressed
// to node 2 (its first byte picks the kind), joinview runs in-process on it.
// A file that was shown must be gone afterwards, and one that was not shown
// must still be there as it was.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "joinview/joinview.h"
#include "testkit/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static harness::temp_bbs bbs;
    if (size < 1)
        return 0;
    static const char *const files[3] = {"JOIN/JOINED1.2", "JOIN/IN_MSG1.2", "JOIN/LOGOFF1.2"};
    const char *file = files[data[0] % 3];
    std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    bbs.write(file, bytes);

    harness::run_options o;
    o.node = 2;
    o.nodes = 3;
    o.input = std::string(100, '\r'); // Enter for every 0x09 a record may hold
    auto r = harness::run(joinview_main, bbs, o, {"joinview", "C:\\JOIN\\", "0", "MENU"});

    bool shown = !r.calls("unlink").empty();
    auto left = bbs.read(file);
    if (shown == left.has_value())
        std::abort(); // shown and kept, or gone unshown
    if (!shown && *left != bytes)
        std::abort();
    if (shown && bytes.empty())
        std::abort(); // an empty file is never shown
    if (left)
        std::remove(bbs.native(file).c_str());
    return 0;
}
