// The local screen file of any bytes: loaded (refused whole unless it is a
// screen), rendered, saved and loaded again. A loaded screen must come back
// the same, and its rendering must be 25 lines that end in a colour reset.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/pc/pc.h"
#include "testkit/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static harness::temp_bbs bbs;
    bbs.write("screen", std::string(reinterpret_cast<const char *>(data), size));

    pc::text_screen screen;
    bool loaded = pc::load_screen(screen, bbs.native("screen"));
    std::string shown = pc::render_screen(screen);
    size_t lines = 0;
    for (size_t at = 0; (at = shown.find("\x1b[0m\n", at)) != std::string::npos; at += 5)
        ++lines;
    if (lines != static_cast<size_t>(pc::screen_rows))
        std::abort();
    if (!loaded)
        return 0;
    if (!pc::save_screen(screen, bbs.native("again")))
        std::abort();
    pc::text_screen again;
    if (!pc::load_screen(again, bbs.native("again")) || pc::render_screen(again) != shown ||
        bbs.read("again") != bbs.read("screen"))
        std::abort();
    return 0;
}
