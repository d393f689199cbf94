// The console library run in-process on the emulated PC: which multitasker
// it finds under each profile, what the announcement shows, what each idle
// release issues, and the local pop-up box with its restore.
#include "console/console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "caller/scripted_channel.h"
#include "testkit/harness.h"

namespace
{

// -------------------------------------------------- the test plug-ins

// Set by a test before it runs a plug-in below.
struct {
    std::int16_t column, row;
    std::int32_t hold;
    const char *text;
} popup_args;

// What joinview does when a notice is waiting, with one release before the
// detection (acts as no multitasker) and one after.
int detect_main(int, char **)
{
    multitasker_type = MT_NONE;
    release_time_slice();
    detect_multitasker();
    announce_multitasker();
    release_time_slice();
    return 0;
}

int release_only_main(int, char **)
{
    multitasker_type = MT_NONE;
    release_time_slice();
    return 0;
}

int popup_main(int, char **)
{
    local_popup(popup_args.column, popup_args.row, popup_args.hold, popup_args.text);
    return 0;
}

// ---------------------------------------------- the sysop's eye on hold

// A virtual clock that looks at the local screen whenever the plug-in holds
// (host_delay), the way the sysop would see it then. It reads the screen
// through the BIOS, as any program on that PC would, and puts the cursor
// back where it found it.
class watching_clock : public host::virtual_clock
{
  public:
    void sleep(int ms) override
    {
        seen.push_back(look());
        virtual_clock::sleep(ms);
    }

    std::vector<pc::text_screen> seen;

  private:
    static pc::text_screen look()
    {
        pc::text_screen s;
        dos::REGS r{};
        r.set_ah(0x03);
        dos::int86(0x10, &r, &r);
        s.cursor_column = r.dl();
        s.cursor_row = r.dh();
        s.shape_start = r.ch();
        s.shape_end = r.cl();
        for (int y = 0; y < pc::screen_rows; ++y)
            for (int x = 0; x < pc::screen_columns; ++x) {
                go(x, y);
                r = {};
                r.set_ah(0x08);
                dos::int86(0x10, &r, &r);
                s.cells[y][x] = {r.al(), r.ah()};
            }
        go(s.cursor_column, s.cursor_row);
        return s;
    }
    static void go(int x, int y)
    {
        dos::REGS r{};
        r.set_ah(0x02);
        r.set_dl(static_cast<std::uint8_t>(x));
        r.set_dh(static_cast<std::uint8_t>(y));
        dos::int86(0x10, &r, &r);
    }
};

struct watched_run {
    std::vector<std::string> trace;
    std::vector<pc::text_screen> seen; // the screen at each hold
};

// A run like harness::run, with the watching clock; the console needs no
// files, only the PC, the clock and the trace.
watched_run run_watched(host::plugin_main main_routine, pc::multitasker profile,
                        pc::text_screen *screen = nullptr)
{
    watched_run w;
    watching_clock clock;
    caller::scripted_channel channel;
    node::node_run run;
    run.multitasker = pc::multitasker_name(profile);
    host::run_hooks hooks;
    hooks.channel = &channel;
    hooks.clock = &clock;
    hooks.trace_lines = &w.trace;
    hooks.local_screen = screen;
    host::run_plugin(main_routine, run, hooks, {"console"});
    w.seen = clock.seen;
    return w;
}

// ------------------------------------------------------------ helpers

// A screen with a different character and attribute in every cell, so a
// cell put back wrong or in the wrong place shows.
pc::text_screen patterned(std::uint8_t column, std::uint8_t row, std::uint8_t start,
                          std::uint8_t end)
{
    pc::text_screen s;
    for (int y = 0; y < pc::screen_rows; ++y)
        for (int x = 0; x < pc::screen_columns; ++x)
            s.cells[y][x] = {static_cast<std::uint8_t>('A' + (x + y) % 26),
                             static_cast<std::uint8_t>(1 + (x * 7 + y) % 0xFE)};
    s.cursor_column = column;
    s.cursor_row = row;
    s.shape_start = start;
    s.shape_end = end;
    return s;
}

// Where two screens differ, or "" when they are the same.
std::string difference(const pc::text_screen &a, const pc::text_screen &b)
{
    for (int y = 0; y < pc::screen_rows; ++y)
        for (int x = 0; x < pc::screen_columns; ++x)
            if (a.cells[y][x].character != b.cells[y][x].character ||
                a.cells[y][x].attribute != b.cells[y][x].attribute)
                return "cell column " + std::to_string(x + 1) + " row " + std::to_string(y + 1);
    if (a.cursor_column != b.cursor_column || a.cursor_row != b.cursor_row)
        return "cursor position";
    if (a.shape_start != b.shape_start || a.shape_end != b.shape_end)
        return "cursor shape";
    return "";
}

// The box a text gives, row by row, as the bytes of its cells.
std::vector<std::string> box_rows(const std::string &text)
{
    std::size_t inner = text.size() + 2;
    return {"\xC9" + std::string(inner, '\xCD') + "\xBB", "\xBA " + text + " \xBA",
            "\xC8" + std::string(inner, '\xCD') + "\xBC"};
}

// What the screen holds where the box of width columns stands (1-based).
std::vector<std::string> screen_rows_at(const pc::text_screen &s, int column, int row, int width)
{
    std::vector<std::string> rows;
    for (int y = row - 1; y < row + 2; ++y) {
        std::string line;
        for (int x = column - 1; x < column - 1 + width; ++x)
            line += static_cast<char>(s.cells[y][x].character);
        rows.push_back(line);
    }
    return rows;
}

bool all_attributes(const pc::text_screen &s, int column, int row, int width, std::uint8_t attr)
{
    for (int y = row - 1; y < row + 2; ++y)
        for (int x = column - 1; x < column - 1 + width; ++x)
            if (s.cells[y][x].attribute != attr)
                return false;
    return true;
}

std::vector<std::string> lines_starting(const std::vector<std::string> &trace,
                                        const std::string &prefix)
{
    std::vector<std::string> found;
    for (const std::string &line : trace)
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

// The trace after the hold: what a release issues comes last.
std::vector<std::string> after_hold(const std::vector<std::string> &trace)
{
    std::vector<std::string> rest;
    bool held = false;
    for (const std::string &line : trace) {
        if (held)
            rest.push_back(line);
        held = held || line.rfind("host_delay(", 0) == 0;
    }
    return rest;
}

// The detection calls: every software interrupt but BIOS video.
int detection_calls(const std::vector<std::string> &trace)
{
    int n = 0;
    for (const std::string &line : trace)
        if (line.rfind("intdos(", 0) == 0 || line.rfind("int86(0x15,", 0) == 0 ||
            line.rfind("int86(0x2F,", 0) == 0)
            ++n;
    return n;
}

// ---------------------------------------------------- multitasker

TEST(Multitasker, EachProfile_IsFoundNamedAndReleasedItsWay)
{
    struct Case {
        const char *name;
        pc::multitasker profile;
        std::int16_t type;
        const char *shown;
        int calls;           // detection calls made before one decided
        const char *release; // the trace line the release leaves; "" for none
    };
    const Case cases[] = {
        {"none", pc::multitasker::none, MT_NONE, "No", 6, "interrupt(0x28, AX=0x0000 "},
        {"general", pc::multitasker::general, MT_GENERAL, "General", 6,
         "interrupt(0x2F, AX=0x1680 "},
        {"windows", pc::multitasker::windows, MT_WINDOWS, "Windows", 2,
         "interrupt(0x2F, AX=0x1680 "},
        {"os2", pc::multitasker::os2, MT_OS2, "OS/2", 1, "interrupt(0x2F, AX=0x1680 "},
        {"desqview", pc::multitasker::desqview, MT_DESQVIEW, "DesqView", 3,
         "interrupt(0x15, AX=0x1000 "},
        {"topview", pc::multitasker::topview, MT_TOPVIEW, "TopView", 4,
         "interrupt(0x15, AX=0x1000 "},
        {"taskview", pc::multitasker::taskview, MT_TASKVIEW, "TaskView", 4, ""},
        {"doubledos", pc::multitasker::doubledos, MT_DOUBLEDOS, "DoubleDOS", 5,
         "interrupt(0x21, AX=0xEE01 "},
        {"topview-0a01", pc::multitasker::topview_0a01, MT_NONE, "No", 6,
         "interrupt(0x28, AX=0x0000 "},
        {"doubledos-invisible", pc::multitasker::doubledos_invisible, MT_DOUBLEDOS, "DoubleDOS", 5,
         "interrupt(0x21, AX=0xEE01 "},
    };
    for (const Case &c : cases) {
        watched_run w = run_watched(detect_main, c.profile);
        EXPECT_EQ(multitasker_type, c.type) << c.name;
        EXPECT_EQ(detection_calls(w.trace), c.calls) << c.name;

        ASSERT_EQ(w.seen.size(), 1u) << c.name << ": one hold";
        const std::string text = std::string(c.shown) + " Multitasker detected";
        const int width = static_cast<int>(text.size()) + 4;
        EXPECT_EQ(screen_rows_at(w.seen[0], 20, 8, width), box_rows(text)) << c.name;
        EXPECT_EQ(lines_starting(w.trace, "host_delay("),
                  std::vector<std::string>{"host_delay(500)"})
            << c.name;

        // The first release came before the detection: DOS idle.
        std::vector<std::string> direct = lines_starting(w.trace, "interrupt(");
        ASSERT_GE(direct.size(), 1u) << c.name;
        EXPECT_EQ(direct[0].rfind("interrupt(0x28, AX=0x0000 ", 0), 0u) << c.name << direct[0];

        std::vector<std::string> released = lines_starting(after_hold(w.trace), "interrupt(");
        if (*c.release == '\0') {
            EXPECT_TRUE(released.empty()) << c.name << ": " << released.front();
            EXPECT_EQ(direct.size(), 1u) << c.name;
        } else {
            ASSERT_EQ(released.size(), 1u) << c.name;
            EXPECT_EQ(released[0].rfind(c.release, 0), 0u) << c.name << ": " << released[0];
        }
    }
}

// The tests run in order with one register block: what a call does not set
// is what the call before left in it.
TEST(Multitasker, Detection_CarriesRegistersFromCallToCall)
{
    harness::temp_bbs bbs;
    harness::run_result r = harness::run(detect_main, bbs, {}, {"console"});
    std::vector<std::string> calls;
    for (const std::string &line : r.trace)
        if (line.rfind("intdos(", 0) == 0 || line.rfind("int86(0x15,", 0) == 0 ||
            line.rfind("int86(0x2F,", 0) == 0)
            calls.push_back(line.substr(0, line.find(" SI=")));
    const std::vector<std::string> expected = {
        "intdos(AX=0x3001 BX=0x0000 CX=0x0000 DX=0x0000",
        "int86(0x2F, AX=0x160A BX=0x0000 CX=0x0000 DX=0x0000",
        "intdos(AX=0x2B01 BX=0x0000 CX=0x4445 DX=0x5351",
        "int86(0x15, AX=0x1022 BX=0x0000 CX=0x4445 DX=0x5351",
        "intdos(AX=0xE400 BX=0x0000 CX=0x4445 DX=0x5351",
        "int86(0x2F, AX=0x1680 BX=0x0000 CX=0x4445 DX=0x5351",
    };
    EXPECT_EQ(calls, expected);
}

TEST(Multitasker, ReleaseBeforeDetection_IsDosIdle)
{
    harness::temp_bbs bbs;
    harness::run_options o;
    o.multitasker = "windows"; // would be INT 0x2F once detected
    harness::run_result r = harness::run(release_only_main, bbs, o, {"console"});
    std::vector<std::string> direct = r.calls("interrupt");
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0].rfind("interrupt(0x28, ", 0), 0u) << direct[0];
    EXPECT_TRUE(r.calls("int86").empty());
    EXPECT_TRUE(r.calls("intdos").empty());
}

// ------------------------------------------------------- pop-up box

TEST(LocalPopup, DuringTheHold_TheBoxIsShownInBrightWhiteOnBlue)
{
    struct Case {
        const char *name;
        std::int16_t column, row;
        std::string text;
    };
    const Case cases[] = {
        {"empty text", 1, 1, ""},
        {"one character", 40, 12, "x"},
        {"widest announcement", 20, 8, "DoubleDOS Multitasker detected"},
        {"control bytes shown as glyphs", 5, 20, "\x01\x07\x0D\x0A\x1B!"},
        {"against the bottom right corner", 74, 23, "end"},
    };
    for (const Case &c : cases) {
        pc::text_screen screen = patterned(7, 3, 6, 7);
        const pc::text_screen before = screen;
        popup_args = {c.column, c.row, 1234, c.text.c_str()};
        watched_run w = run_watched(popup_main, pc::multitasker::none, &screen);

        ASSERT_EQ(w.seen.size(), 1u) << c.name;
        const pc::text_screen &held = w.seen[0];
        const int width = static_cast<int>(c.text.size()) + 4;
        EXPECT_EQ(screen_rows_at(held, c.column, c.row, width), box_rows(c.text)) << c.name;
        EXPECT_TRUE(all_attributes(held, c.column, c.row, width, 0x1F)) << c.name;
        EXPECT_EQ(held.shape_start & 0x20, 0x20) << c.name << ": cursor hidden during the hold";

        // Nothing beyond the box changed: put the box's cells back by hand.
        pc::text_screen outside = held;
        for (int y = c.row - 1; y < c.row + 2; ++y)
            for (int x = c.column - 1; x < c.column - 1 + width; ++x)
                outside.cells[y][x] = before.cells[y][x];
        outside.shape_start = before.shape_start;
        outside.shape_end = before.shape_end;
        outside.cursor_column = before.cursor_column;
        outside.cursor_row = before.cursor_row;
        EXPECT_EQ(difference(outside, before), "") << c.name;
        EXPECT_EQ(lines_starting(w.trace, "host_delay("),
                  std::vector<std::string>{"host_delay(1234)"})
            << c.name;
    }
}

TEST(LocalPopup, Afterwards_ScreenAndCursorAreAsBefore)
{
    struct Case {
        const char *name;
        std::uint8_t column, row, start, end; // the cursor, from 0
    };
    const Case cases[] = {
        {"cursor under the box", 21, 8, 6, 7},
        {"hidden cursor", 0, 0, 0x20, 0x00},
        {"block cursor in the last cell", 79, 24, 0, 7},
        {"odd shape", 50, 2, 0x0B, 0x0C},
    };
    for (const Case &c : cases) {
        harness::temp_bbs bbs;
        pc::text_screen screen = patterned(c.column, c.row, c.start, c.end);
        const pc::text_screen before = screen;
        harness::run_options o;
        o.screen = &screen;
        popup_args = {20, 8, 500, "DesqView Multitasker detected"};
        harness::run_result r = harness::run(popup_main, bbs, o, {"console"});
        EXPECT_EQ(difference(screen, before), "") << c.name;
        EXPECT_EQ(r.calls("host_delay").size(), 1u) << c.name;
        EXPECT_EQ(r.calls("free").size(), 1u) << c.name;
    }
}

// The BIOS calls in their order: cursor shape and position saved, the cells
// under the box saved row by row, the box drawn, the hold, every cell put
// back, and the cursor put back; each cell costs a cursor_goto first.
TEST(LocalPopup, BiosCalls_InTheirOrder)
{
    harness::temp_bbs bbs;
    pc::text_screen screen = patterned(10, 5, 6, 7);
    const pc::text_screen before = screen;
    harness::run_options o;
    o.screen = &screen;
    popup_args = {3, 2, 7, ""};
    harness::run_result r = harness::run(popup_main, bbs, o, {"console"});

    auto bios = [](unsigned ax, unsigned bx, unsigned cx, unsigned dx) {
        char line[96];
        std::snprintf(line, sizeof line,
                      "int86(0x10, AX=0x%04X BX=0x%04X CX=0x%04X DX=0x%04X SI=0x0000 DI=0x0000", ax,
                      bx, cx, dx);
        return std::string(line);
    };
    auto go = [&](int x, int y) { return bios(0x0200, 0, 0, (y - 1) << 8 | (x - 1)); };
    auto put = [&](unsigned ch, unsigned attr) { return bios(0x0900 | ch, attr, 1, 0); };
    const unsigned box[3][4] = {
        {0xC9, 0xCD, 0xCD, 0xBB}, {0xBA, ' ', ' ', 0xBA}, {0xC8, 0xCD, 0xCD, 0xBC}};

    std::vector<std::string> expected = {
        bios(0x0300, 0, 0, 0), bios(0x0300, 0, 0, 0), bios(0x0100, 0, 0x2000, 0),
        bios(0x0300, 0, 0, 0), bios(0x0300, 0, 0, 0), "malloc(24) = block",
    };
    for (int y = 2; y <= 4; ++y)
        for (int x = 3; x <= 6; ++x) {
            expected.push_back(go(x, y));
            expected.push_back(bios(0x0800, 0, 0, 0));
        }
    for (int y = 2; y <= 4; ++y)
        for (int x = 3; x <= 6; ++x) {
            expected.push_back(go(x, y));
            expected.push_back(put(box[y - 2][x - 3], 0x1F));
        }
    expected.push_back("host_delay(7)");
    for (int y = 2; y <= 4; ++y)
        for (int x = 3; x <= 6; ++x) {
            const pc::cell &c = before.cells[y - 1][x - 1];
            expected.push_back(go(x, y));
            expected.push_back(put(c.character, c.attribute));
        }
    expected.push_back("free(block)");
    expected.push_back(go(11, 6));
    expected.push_back(bios(0x0100, 0, 0x0607, 0));

    std::vector<std::string> calls;
    for (const std::string &line : r.trace)
        if (line.rfind("int86(0x10,", 0) == 0)
            calls.push_back(line.substr(0, line.find(") =")));
        else if (line.rfind("#", 0) != 0)
            calls.push_back(line);
    EXPECT_EQ(calls, expected);
}

TEST(LocalPopup, SaveBuffer_IsSixBytesPerColumn)
{
    for (std::size_t n : {0u, 1u, 30u, 76u}) {
        harness::temp_bbs bbs;
        std::vector<std::uint16_t> asked;
        harness::run_options o;
        o.fail.malloc = [&](std::uint16_t size) {
            asked.push_back(size);
            return false;
        };
        const std::string text(n, 'm');
        popup_args = {1, 1, 10, text.c_str()};
        harness::run(popup_main, bbs, o, {"console"});
        EXPECT_EQ(asked, std::vector<std::uint16_t>{static_cast<std::uint16_t>(6 * (n + 4))})
            << n << " characters";
    }
}

TEST(LocalPopup, FailedAllocation_DrawsNothingAndDoesNotWait)
{
    harness::temp_bbs bbs;
    pc::text_screen screen = patterned(33, 11, 0x0D, 0x0E);
    const pc::text_screen before = screen;
    harness::run_options o;
    o.screen = &screen;
    o.fail.malloc = [](std::uint16_t) { return true; };
    popup_args = {20, 8, 500, "No Multitasker detected"};
    harness::run_result r = harness::run(popup_main, bbs, o, {"console"});

    EXPECT_EQ(difference(screen, before), "");
    EXPECT_TRUE(r.calls("host_delay").empty());
    EXPECT_TRUE(r.calls("free").empty());
    EXPECT_EQ(r.end_ms, r.start_ms);
    for (const std::string &line : r.calls("int86"))
        EXPECT_EQ(line.find("AX=0x08"), std::string::npos) << "read a cell: " << line;
    // Only the cursor is touched: hidden, then back in place and shape.
    std::vector<std::string> shape = lines_starting(r.trace, "int86(0x10, AX=0x01");
    ASSERT_EQ(shape.size(), 2u);
    EXPECT_NE(shape[0].find("CX=0x2000"), std::string::npos) << shape[0];
    EXPECT_NE(shape[1].find("CX=0x0D0E"), std::string::npos) << shape[1];
    for (const std::string &line : r.calls("int86"))
        EXPECT_EQ(line.find("AX=0x09"), std::string::npos) << "wrote a cell: " << line;
}

} // namespace
