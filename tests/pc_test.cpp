// The emulated PC on its own: what each multitasker profile answers, BIOS
// video on the 80x25 screen, and the local screen file.
#include "host/pc/pc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{

using pc::multitasker;

// A register block whose every register holds a value no call sets, so that
// a register a call leaves alone shows up unchanged.
dos::REGS filled(std::uint16_t ax)
{
    // The braces zero the rest, the carry flag among it, so a carry seen after a call was set by
    // that call.
    dos::REGS r{};
    r.ax = ax;
    r.bx = 0xB0B0;
    r.cx = 0xC0C0;
    r.dx = 0xD0D0;
    r.si = 0x5151;
    r.di = 0xD1D1;
    return r;
}

TEST(Machine, Profiles_AnswerTheDetectionCallsAsTheirSystems)
{
    // The numbers are register answers. The three flags at the end are what interrupt() itself
    // returns: whether the call gave time away, for INT 2F AX=1680, the TopView pause and the
    // DoubleDOS give-away in turn.
    struct Case {
        const char *name;
        multitasker profile;
        std::uint16_t version_ax;  // INT 21 AX=3001: AH minor, AL major
        std::uint8_t windows_al;   // INT 2F AX=160A
        std::uint16_t date_ax;     // INT 21 AX=2B01 CX=4445 DX=5351
        std::uint16_t topview_bx;  // INT 15 AX=1022 BX=0
        std::uint8_t doubledos_al; // INT 21 AX=E400
        std::uint8_t release_al;   // INT 2F AX=1680
        bool release_gives, pause_gives, doubledos_gives;
    };
    // The DOS version has its major part in the low byte: 0x1606 is 6.22, and 0x1E14 is 20.30 for
    // OS/2. A TopView version of 0 means that the call is not supported.
    const Case cases[] = {
        {"none", multitasker::none, 0x1606, 0x0A, 0x2BFF, 0, 0, 0x80, false, false, false},
        {"general", multitasker::general, 0x1606, 0x0A, 0x2BFF, 0, 0, 0x00, true, false, false},
        {"windows", multitasker::windows, 0x1606, 0x00, 0x2BFF, 0, 0, 0x00, true, false, false},
        {"os2", multitasker::os2, 0x1E14, 0x0A, 0x2BFF, 0, 0, 0x00, true, false, false},
        {"desqview", multitasker::desqview, 0x1606, 0x0A, 0x023C, 0x0A01, 0, 0x80, false, true,
         false},
        {"topview", multitasker::topview, 0x1606, 0x0A, 0x2BFF, 0x0101, 0, 0x80, false, true,
         false},
        {"taskview", multitasker::taskview, 0x1606, 0x0A, 0x2BFF, 0x0001, 0, 0x80, false, false,
         false},
        {"doubledos", multitasker::doubledos, 0x1606, 0x0A, 0x2BFF, 0, 1, 0x80, false, false, true},
        {"topview-0a01", multitasker::topview_0a01, 0x1606, 0x0A, 0x2BFF, 0x0A01, 0, 0x80, false,
         false, false},
        {"doubledos-invisible", multitasker::doubledos_invisible, 0x1606, 0x0A, 0x2BFF, 0, 2, 0x80,
         false, false, true},
    };
    for (const Case &c : cases) {
        // A new machine for each profile keeps one profile's calls from affecting the next.
        pc::machine m(c.profile);

        dos::REGS r = filled(0x3001);
        EXPECT_FALSE(m.interrupt(0x21, r)) << c.name;
        EXPECT_EQ(r.ax, c.version_ax) << c.name << ": DOS version";
        EXPECT_EQ(r.si, 0x5151) << c.name << ": DOS version kept SI";

        r = filled(0x160A);
        EXPECT_FALSE(m.interrupt(0x2F, r)) << c.name;
        EXPECT_EQ(r.al(), c.windows_al) << c.name << ": Windows identification";
        EXPECT_EQ(r.di, 0xD1D1) << c.name << ": Windows identification kept DI";

        // CX and DX spell DESQ in ASCII. Read as a date, CX is the year 17477, so every profile
        // but desqview refuses it as DOS does: AL is 0xFF and AH keeps 0x2B.
        r = filled(0x2B01);
        r.cx = 0x4445;
        r.dx = 0x5351;
        EXPECT_FALSE(m.interrupt(0x21, r)) << c.name;
        EXPECT_EQ(r.ax, c.date_ax) << c.name << ": set date with the DESQview signature";
        EXPECT_EQ(r.bx, 0xB0B0) << c.name << ": set date kept BX";
        EXPECT_EQ(r.cx, 0x4445) << c.name << ": set date kept CX";

        r = filled(0x1022);
        // BX goes in as 0, so a version found there afterwards was put there by the call.
        r.bx = 0;
        EXPECT_FALSE(m.interrupt(0x15, r)) << c.name;
        EXPECT_EQ(r.bx, c.topview_bx) << c.name << ": TopView version";
        EXPECT_EQ(r.cx, 0xC0C0) << c.name << ": TopView version kept CX";
        // Carry is expected just where no version came back, which is how the BIOS reports an INT
        // 15 function it does not know.
        EXPECT_EQ(r.cflag, c.topview_bx == 0 ? 1 : 0) << c.name << ": TopView version carry";

        // AL goes in as 0 and comes back as 0, except for doubledos with 1 and doubledos-invisible
        // with 2.
        r = filled(0xE400);
        EXPECT_FALSE(m.interrupt(0x21, r)) << c.name;
        EXPECT_EQ(r.al(), c.doubledos_al) << c.name << ": DoubleDOS check";
        EXPECT_EQ(r.dx, 0xD0D0) << c.name << ": DoubleDOS check kept DX";

        // AL goes in as 0x80 and keeps that value where the call is unknown; 0 means supported.
        // The profiles that answer 0 are the same ones for which interrupt() reports time given.
        r = filled(0x1680);
        EXPECT_EQ(m.interrupt(0x2F, r), c.release_gives) << c.name << ": 1680 gave time";
        EXPECT_EQ(r.al(), c.release_al) << c.name << ": 1680 answer";
        EXPECT_EQ(r.bx, 0xB0B0) << c.name << ": 1680 kept BX";

        // Answering the version call does not imply a working pause: taskview and topview-0a01
        // report a version but give no time here.
        r = filled(0x1000);
        EXPECT_EQ(m.interrupt(0x15, r), c.pause_gives) << c.name << ": TopView pause gave time";
        r = filled(0xEE01);
        EXPECT_EQ(m.interrupt(0x21, r), c.doubledos_gives)
            << c.name << ": DoubleDOS give-away gave time";
        // Unlike the calls above, INT 28 gives time under every profile, even none.
        r = filled(0);
        EXPECT_TRUE(m.interrupt(0x28, r)) << c.name << ": DOS idle gives time";
        EXPECT_EQ(r.ax, 0) << c.name << ": DOS idle changes nothing";
    }
}

TEST(Machine, WindowsIdentification_GivesVersionAndEnhancedMode)
{
    pc::machine m(multitasker::windows);
    dos::REGS r = filled(0x160A);
    m.interrupt(0x2F, r);
    // AX 0 says that the call is supported. BX holds the major version in BH and the minor in BL,
    // so 0x030A is 3.10, and CX 3 stands for enhanced mode.
    EXPECT_EQ(r.ax, 0x0000);
    EXPECT_EQ(r.bx, 0x030A);
    EXPECT_EQ(r.cx, 0x0003);
    EXPECT_EQ(r.si, 0x5151);
}

TEST(Machine, SetDate_ChecksTheDateAsDos)
{
    struct Case {
        const char *name;
        std::uint16_t year;
        std::uint8_t month, day, al;
    };
    // The years 1979 and 2100 lie just outside the accepted range of 1980 to 2099. February 29 is
    // tried in a leap year and in a common one, so the day limit has to depend on the year.
    const Case cases[] = {
        {"leap day", 2024, 2, 29, 0x00},  {"no leap day", 2023, 2, 29, 0xFF},
        {"1980", 1980, 1, 1, 0x00},       {"before 1980", 1979, 12, 31, 0xFF},
        {"after 2099", 2100, 1, 1, 0xFF}, {"month 13", 2000, 13, 1, 0xFF},
        {"day 0", 2000, 1, 0, 0xFF},      {"April 31", 2000, 4, 31, 0xFF},
    };
    for (const Case &c : cases) {
        // Under desqview an ordinary date must still take the normal path; only the exact
        // signature may be answered differently.
        pc::machine m(multitasker::desqview); // only its signature is special
        dos::REGS r = filled(0x2B01);
        r.cx = c.year;
        r.set_dh(c.month);
        r.set_dl(c.day);
        m.interrupt(0x21, r);
        EXPECT_EQ(r.al(), c.al) << c.name;
        EXPECT_EQ(r.ah(), 0x2B) << c.name;
    }
}

TEST(Machine, ProfileNames_RoundTrip)
{
    const std::string names = pc::multitasker_names();
    std::size_t start = 0;
    int count = 0;
    // With `<=`, an empty name after a trailing bar would still be looked up, and would fail the
    // assertion below.
    while (start <= names.size()) {
        std::size_t bar = names.find('|', start);
        // The last name has no bar after it, and npos as the length takes the rest. In "ab|c" the
        // bar is at 2, which gives "ab", and the next start is 3.
        std::string name = names.substr(start, bar == std::string::npos ? bar : bar - start);
        auto profile = pc::multitasker_from_name(name);
        ASSERT_TRUE(profile.has_value()) << name;
        EXPECT_EQ(pc::multitasker_name(*profile), name);
        ++count;
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    // One for each row of the profile table in the detection test; a new profile needs both places
    // changed.
    EXPECT_EQ(count, 10);
    EXPECT_FALSE(pc::multitasker_from_name("dos").has_value());
    EXPECT_FALSE(pc::multitasker_from_name("").has_value());
}

// ------------------------------------------------------------------ video

void video(pc::machine &m, dos::REGS &r)
{
    // No video call may count as giving time away. The helpers below go through here, so each of
    // their calls is checked too.
    EXPECT_FALSE(m.interrupt(0x10, r));
}

// Sets the cursor of one page through AH=02, with the row in DH and the column in DL. Positions
// are cut to a byte, so 255 is the farthest a test can ask for; 256 would become 0.
void go_to(pc::machine &m, int column, int row, int page = 0)
{
    dos::REGS r{};
    r.set_ah(0x02);
    r.set_bh(static_cast<std::uint8_t>(page));
    r.set_dl(static_cast<std::uint8_t>(column));
    r.set_dh(static_cast<std::uint8_t>(row));
    video(m, r);
}

// AH=09 has no position of its own: it writes at the cursor of the given page, so go_to has to
// come first, or the run starts at the origin of a new machine.
void write_cells(pc::machine &m, std::uint8_t ch, std::uint8_t attr, std::uint16_t count,
                 int page = 0)
{
    dos::REGS r{};
    r.set_ah(0x09);
    r.set_al(ch);
    r.set_bl(attr);
    r.set_bh(static_cast<std::uint8_t>(page));
    r.cx = count;
    video(m, r);
}

// Equal means all 2000 cells in both character and attribute, and also the cursor's position and
// shape, so a screen with the right text but a lost cursor does not pass.
bool same_screen(const pc::text_screen &a, const pc::text_screen &b)
{
    for (int y = 0; y < pc::screen_rows; ++y)
        for (int x = 0; x < pc::screen_columns; ++x)
            if (a.cells[y][x].character != b.cells[y][x].character ||
                a.cells[y][x].attribute != b.cells[y][x].attribute)
                return false;
    return a.cursor_column == b.cursor_column && a.cursor_row == b.cursor_row &&
           a.shape_start == b.shape_start && a.shape_end == b.shape_end;
}

TEST(Video, ReadCursor_GivesPositionAndShape)
{
    pc::machine m;
    dos::REGS r = filled(0x0300);
    // BH selects the page, and the filler would ask for page 0xB0.
    r.bx = 0;
    video(m, r);
    EXPECT_EQ(r.ch(), 6);
    EXPECT_EQ(r.cl(), 7);
    EXPECT_EQ(r.dx, 0);

    r = filled(0x0100);
    // CH is 0x20 here, and the value must read back exactly, so that a program can save and
    // restore a hidden cursor.
    r.cx = 0x2000; // hidden
    video(m, r);
    go_to(m, 79, 24);
    r = filled(0x0300);
    r.bx = 0;
    video(m, r);
    EXPECT_EQ(r.cx, 0x2000);
    EXPECT_EQ(r.dh(), 24);
    EXPECT_EQ(r.dl(), 79);
    EXPECT_EQ(r.si, 0x5151);
}

TEST(Video, WriteCells_RepeatsFromTheCursorWhichStays)
{
    pc::machine m;
    go_to(m, 10, 3);
    write_cells(m, 0xCD, 0x1F, 3);
    const pc::text_screen &s = m.screen();
    // Columns 9 and 13 are the neighbours of a run of three from column 10; checking them catches
    // a run that starts early or is one cell too long.
    EXPECT_EQ(s.cells[3][9].character, ' ');
    for (int x = 10; x < 13; ++x) {
        EXPECT_EQ(s.cells[3][x].character, 0xCD) << x;
        EXPECT_EQ(s.cells[3][x].attribute, 0x1F) << x;
    }
    EXPECT_EQ(s.cells[3][13].character, ' ');
    EXPECT_EQ(s.cursor_column, 10);
    EXPECT_EQ(s.cursor_row, 3);

    // The cursor has not moved, so AH=08 reads the first cell written: attribute 0x1F in AH and
    // character 0xCD in AL.
    dos::REGS r = filled(0x0800);
    r.bx = 0;
    video(m, r);
    EXPECT_EQ(r.ax, 0x1FCD);
    EXPECT_EQ(r.cx, 0xC0C0);
}

TEST(Video, WritesOffTheScreen_AreIgnored)
{
    struct Case {
        const char *name;
        int column, row, page;
        std::uint16_t count;
        int written; // cells changed, counted from the cursor on
    };
    // A run continues into the next row but stops at the last cell: from column 78 of row 24 only
    // 2 of 5 cells fit, and 65535 from the origin fills 2000. A start off the screen writes
    // nothing and is not moved to the nearest cell.
    const Case cases[] = {
        {"column 80", 80, 0, 0, 1, 0},
        {"row 25", 0, 25, 0, 1, 0},
        {"far off", 255, 255, 0, 0xFFFF, 0},
        {"page 1", 0, 0, 1, 1, 0},
        {"no count", 5, 5, 0, 0, 0},
        {"run to the last cell", 78, 24, 0, 5, 2},
        {"run wraps into the next row", 79, 0, 0, 2, 2},
        {"run of 65535", 0, 0, 0, 0xFFFF, pc::screen_rows * pc::screen_columns},
    };
    for (const Case &c : cases) {
        pc::machine m;
        go_to(m, c.column, c.row, c.page);
        if (c.page != 0)
            go_to(m, 0, 0); // page 0's cursor stays at the origin
        write_cells(m, 'X', 0x4E, c.count, c.page);
        int changed = 0;
        // The first changed cell is kept as a linear index, which checks the place as well as the
        // count: row 24, column 78 gives 24 * 80 + 78 = 1998.
        int first = -1;
        for (int y = 0; y < pc::screen_rows; ++y)
            for (int x = 0; x < pc::screen_columns; ++x)
                if (m.screen().cells[y][x].character == 'X') {
                    ++changed;
                    if (first < 0)
                        first = y * pc::screen_columns + x;
                }
        EXPECT_EQ(changed, c.written) << c.name;
        if (c.written > 0) {
            EXPECT_EQ(first, c.row * pc::screen_columns + c.column) << c.name;
        }
    }
}

TEST(Video, ReadOffTheScreen_GivesABlank)
{
    pc::machine m;
    // The marked cell at the origin would show up as 0x7041 if an out-of-range read fell back to
    // it. The blank expected below is a space with attribute 0x07.
    write_cells(m, 'A', 0x70, 1);
    go_to(m, 200, 100);
    dos::REGS r = filled(0x0800);
    r.bx = 0;
    video(m, r);
    EXPECT_EQ(r.ax, 0x0720);
}

// ------------------------------------------------------------ screen file

class ScreenFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/pc_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/local.scr";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static pc::text_screen sample()
    {
        pc::text_screen s;
        // The casts wrap at 256: the last cell gets character 79 * 3 + 24 = 261, stored as 5, and
        // attribute 24 * 11 + 79 = 343, stored as 87. Neighbouring cells differ, so swapped rows
        // and columns or a shift by one would show.
        for (int y = 0; y < pc::screen_rows; ++y)
            for (int x = 0; x < pc::screen_columns; ++x)
                s.cells[y][x] = {static_cast<std::uint8_t>(x * 3 + y),
                                 static_cast<std::uint8_t>(y * 11 + x)};
        // The cursor's position and shape also differ from a new screen's, so a load that skipped
        // them would fail the comparison.
        s.cursor_column = 33;
        s.cursor_row = 12;
        s.shape_start = 0x20;
        s.shape_end = 0;
        return s;
    }
    std::string bytes() const
    {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void put(const std::string &b) const
    {
        // The stream is a temporary, so the content is on file before the caller loads it; trunc
        // keeps no tail of a longer earlier case.
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << b;
    }

    std::string dir_, path_;
};

TEST_F(ScreenFile, SaveThenLoad_GivesTheSameScreen)
{
    pc::text_screen saved = sample();
    ASSERT_TRUE(pc::save_screen(saved, path_));
    // The name with .tmp added must not remain beside the finished file.
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
    pc::text_screen loaded;
    ASSERT_TRUE(pc::load_screen(loaded, path_));
    EXPECT_TRUE(same_screen(saved, loaded));
}

TEST_F(ScreenFile, DamagedFile_IsRefusedAndLeavesABlankScreen)
{
    ASSERT_TRUE(pc::save_screen(sample(), path_));
    const std::string good = bytes();
    // 16 bytes of header and 80 * 25 cells of two bytes each make 4016. The cases below rely on
    // this layout, so a change of format has to change their offsets too.
    ASSERT_EQ(good.size(), 4016u);
    struct Case {
        const char *name;
        std::string content;
    };
    // Each patched file differs from a good one in a single byte and keeps the right size, so a
    // refusal can only be due to that byte.
    auto patched = [&](std::size_t at, char value) {
        std::string b = good;
        b[at] = value;
        return b;
    };
    const Case cases[] = {
        {"empty", ""},
        {"header only", good.substr(0, 16)},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"one byte over", good + "x"},
        {"wrong magic", patched(0, 'X')},
        {"wrong version", patched(8, 2)},
        {"wrong columns", patched(9, 40)},
        {"wrong rows", patched(10, 50)},
        {"reserved byte set", patched(15, 1)},
    };
    for (const Case &c : cases) {
        put(c.content);
        // The target starts out full, so the comparison below proves that a failed load blanks it,
        // and does not merely leave it alone.
        pc::text_screen s = sample();
        EXPECT_FALSE(pc::load_screen(s, path_)) << c.name;
        EXPECT_TRUE(same_screen(s, pc::text_screen{})) << c.name;
    }
    std::filesystem::remove(path_);
    pc::text_screen s = sample();
    EXPECT_FALSE(pc::load_screen(s, path_)) << "missing";
    EXPECT_TRUE(same_screen(s, pc::text_screen{})) << "missing";
}

TEST_F(ScreenFile, SaveIntoAMissingFolder_Fails)
{
    // The parent folder does not exist, and the save must report that by returning false.
    EXPECT_FALSE(pc::save_screen(sample(), dir_ + "/none/local.scr"));
}

TEST(RenderScreen, ShowsColoursAndCp437Glyphs)
{
    pc::text_screen s;
    const std::uint8_t box[] = {0xC9, 0xCD, 0xBB, 0x01, 0x7F, 0xB0, 'a'};
    // Attribute 0x1F is bright white on blue. The elements are single bytes, so sizeof counts
    // them: seven cells, columns 0 to 6.
    for (std::size_t i = 0; i < sizeof box; ++i)
        s.cells[0][i] = {box[i], 0x1F};
    // Character 0 has to come out as a space. With attribute 0x07 it joins the blank cells after
    // it, which makes the 73 spaces expected below.
    s.cells[0][7] = {0x00, 0x07};
    // In 0xCE the top bit is blink, the next three bits give background 4 and the low four give
    // foreground 14.
    s.cells[1][0] = {'Z', 0xCE}; // blinking bright yellow on red

    const std::string out = pc::render_screen(s);
    // An escape sequence is written only where the attribute changes, and the row ends with a
    // reset. PC colours number blue 1 and red 4, ANSI the other way round, so 0x1F gives 44 and
    // 0xCE gives 41.
    const std::string first_row =
        "\x1b[0;97;44m\u2554\u2550\u2557\u263A\u2302\u2591a\x1b[0;37;40m" + std::string(73, ' ') +
        "\x1b[0m\n";
    EXPECT_EQ(out.substr(0, first_row.size()), first_row);
    const std::string second_row =
        "\x1b[0;93;41;5mZ\x1b[0;37;40m" + std::string(79, ' ') + "\x1b[0m\n";
    // The offset is in bytes, not columns, as the box glyphs take several bytes each in UTF-8.
    EXPECT_EQ(out.substr(first_row.size(), second_row.size()), second_row);
    std::size_t lines = 0;
    for (char ch : out)
        lines += ch == '\n';
    // Each row ends in its own newline, the last one and the blank ones included.
    EXPECT_EQ(lines, 25u);
}

} // namespace
