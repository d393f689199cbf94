// The local screen kept in a file, and the screen as a terminal shows it.
//
// File layout (4016 bytes, all single bytes):
//   0   8 bytes  magic "JOINSCRN"
//   8   1        format version, 1
//   9   1        columns, 80
//   10  1        rows, 25
//   11  1        cursor column (from 0)
//   12  1        cursor row (from 0)
//   13  1        cursor start scan line (bit 5: hidden)
//   14  1        cursor end scan line
//   15  1        0, reserved
//   16  4000     the cells row by row, top row first, each as character
//                (CP437) then attribute, as in video memory
// A file of any other size, magic, version or geometry is refused whole.
#include "host/pc/pc.h"

#include "caller/cp437.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "node/shared_file.h"

namespace pc
{

namespace
{

constexpr char screen_magic[8] = {'J', 'O', 'I', 'N', 'S', 'C', 'R', 'N'};
constexpr std::uint8_t screen_version = 1;
constexpr std::size_t header_size = 16;
constexpr std::size_t file_size = header_size + screen_rows * screen_columns * 2;

// The PC orders its colours blue-green-red, ANSI red-green-blue.
constexpr int ansi_of_pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The SGR sequence for a PC attribute: low nibble the foreground (bit 3
// bright), bits 4-6 the background, bit 7 blink.
std::string sgr(std::uint8_t attribute)
{
    int fg = ansi_of_pc[attribute & 0x07] + ((attribute & 0x08) ? 90 : 30);
    int bg = ansi_of_pc[(attribute >> 4) & 0x07] + 40;
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "\x1b[0;%d;%d%sm", fg, bg, (attribute & 0x80) ? ";5" : "");
    return buffer;
}

} // namespace

std::string sgr_parameters(std::uint8_t attribute)
{
    if (attribute == 0x07)
        return "";
    std::string p = (attribute & 0x08) ? "0;1;3" : "0;3";
    p += std::to_string(ansi_of_pc[attribute & 0x07]);
    if (attribute & 0x70)
        p += ";4" + std::to_string(ansi_of_pc[(attribute >> 4) & 0x07]);
    if (attribute & 0x80)
        p += ";5";
    return p;
}

bool load_screen(text_screen &screen, const std::string &path)
{
    screen = text_screen{};
    bool more = false;
    auto bytes = node::read_small_file(path, file_size, &more);
    if (!bytes || more || bytes->size() != file_size)
        return false;
    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes->data());
    for (std::size_t i = 0; i < sizeof screen_magic; ++i)
        if (data[i] != static_cast<std::uint8_t>(screen_magic[i]))
            return false;
    if (data[8] != screen_version || data[9] != screen_columns || data[10] != screen_rows ||
        data[15] != 0)
        return false;

    text_screen loaded;
    loaded.cursor_column = data[11];
    loaded.cursor_row = data[12];
    loaded.shape_start = data[13];
    loaded.shape_end = data[14];
    std::size_t at = header_size;
    for (auto &row : loaded.cells)
        for (cell &c : row) {
            c.character = data[at++];
            c.attribute = data[at++];
        }
    screen = loaded;
    return true;
}

// Written under a private name beside the target and renamed over it, so
// that a crash never leaves half a screen behind; never through a symlink.
bool save_screen(const text_screen &screen, const std::string &path)
{
    std::array<std::uint8_t, file_size> data{};
    for (std::size_t i = 0; i < sizeof screen_magic; ++i)
        data[i] = static_cast<std::uint8_t>(screen_magic[i]);
    data[8] = screen_version;
    data[9] = screen_columns;
    data[10] = screen_rows;
    data[11] = screen.cursor_column;
    data[12] = screen.cursor_row;
    data[13] = screen.shape_start;
    data[14] = screen.shape_end;
    std::size_t at = header_size;
    for (const auto &row : screen.cells)
        for (const cell &c : row) {
            data[at++] = c.character;
            data[at++] = c.attribute;
        }

    return node::write_whole(
        path, std::string_view(reinterpret_cast<const char *>(data.data()), data.size()));
}

// One line per row; the colour is set where it changes and reset at the end
// of every row, so the terminal's own colours return after the screen.
std::string render_screen(const text_screen &screen)
{
    std::string out;
    for (const auto &row : screen.cells) {
        int current = -1;
        for (const cell &c : row) {
            if (c.attribute != current) {
                out += sgr(c.attribute);
                current = c.attribute;
            }
            out += caller::cp437_glyph(c.character);
        }
        out += "\x1b[0m\n";
    }
    return out;
}

} // namespace pc
