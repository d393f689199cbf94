// joinsend reading an ONLINE.PRO of any bytes: the first byte gives the node
// count (0 to 31), the rest is the file. The list must have one line per
// node, each a caller or "Waiting For Call", and the question must follow.
// (A 0x09 in a name makes the host wait for Enter, as in any caller text;
// the scripted caller then hangs up there.)
#include <cstdint>
#include <cstdlib>
#include <string>

#include "joinsend/joinsend.h"
#include "testkit/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static harness::temp_bbs bbs;
    if (size < 1)
        return 0;
    int nodes = data[0] % 32;
    bbs.write("PB/ONLINE.PRO", std::string(reinterpret_cast<const char *>(data) + 1, size - 1));

    harness::run_options o;
    o.node = 1;
    o.nodes = static_cast<std::int16_t>(nodes);
    o.input = "N";
    auto r = harness::run(joinsend_main, bbs, o, {"joinsend", "C:\\JOIN"});

    int lines = 0;
    for (auto &line : r.calls("host_printf"))
        if (line.find("   Node\\x01 ") != std::string::npos)
            lines++;
    if (r.outcome.hung_up) {
        auto printed = r.calls("host_printf");
        if (printed.empty() || printed.back().find("\\t") == std::string::npos)
            std::abort();
        return 0;
    }
    if (lines != nodes || r.calls("host_ask_yes_no").size() != 1)
        std::abort();
    return 0;
}
