// The node's emulated PC: the software interrupts a plug-in may issue, the
// 80x25 text screen behind BIOS video, and the multitasker it runs under.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/regs.h"

namespace pc
{

// Which multitasker the emulated PC pretends to run under. topview_0a01 is a
// system that answers the TopView call with BX=0x0A01 and nothing else;
// doubledos_invisible is DoubleDOS seen from its invisible partition.
enum class multitasker {
    none,
    general,
    windows,
    os2,
    desqview,
    topview,
    taskview,
    doubledos,
    topview_0a01,
    doubledos_invisible,
};

std::optional<multitasker> multitasker_from_name(std::string_view name);
const char *multitasker_name(multitasker profile);
// Every profile name, separated by '|', for usage messages.
const char *multitasker_names();

constexpr int screen_columns = 80;
constexpr int screen_rows = 25;

struct cell {
    std::uint8_t character = ' ';
    std::uint8_t attribute = 0x07;
};

// Page 0 of a colour text mode: cells, cursor position (0-based) and shape.
struct text_screen {
    cell cells[screen_rows][screen_columns];
    std::uint8_t cursor_column = 0;
    std::uint8_t cursor_row = 0;
    std::uint8_t shape_start = 6;
    std::uint8_t shape_end = 7;
};

class machine
{
  public:
    explicit machine(multitasker profile = multitasker::none) : profile_(profile) {}

    // Answers software interrupt `number` as this PC would, updating the
    // registers it sets and leaving the others as they were. Returns true
    // when the call gave the rest of the time slice away.
    bool interrupt(int number, dos::REGS &regs);

    text_screen &screen() { return screen_; }
    const text_screen &screen() const { return screen_; }
    multitasker profile() const { return profile_; }

  private:
    multitasker profile_;
    text_screen screen_;
};

// The local screen kept in a file across runs. load gives false (and leaves
// the screen blank) for a missing or damaged file; save gives false on error.
bool load_screen(text_screen &screen, const std::string &path);
bool save_screen(const text_screen &screen, const std::string &path);

// The screen as a terminal shows it: ANSI colours, CP437 glyphs as UTF-8.
std::string render_screen(const text_screen &screen);

} // namespace pc
