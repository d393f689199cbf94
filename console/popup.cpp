// The local pop-up box: a one-line message in a double frame on the node's
// own screen, drawn and taken away again through BIOS video on page 0.
// Positions are 1-based, column first; the BIOS counts from 0.
#include "console/console.h"

#include <cstring>

#include "host/host.h"

#define BOX_ATTRIBUTE 0x1F /* bright white on blue */
#define HIDDEN_CURSOR 0x20 /* start line bit 5: no cursor shown */

// Put the cursor of page 0 at column, row.
static void cursor_goto(std::int16_t column, std::int16_t row)
{
    dos::REGS regs = {};

    regs.set_ah(0x02);
    regs.set_bh(0);
    regs.set_dl(static_cast<std::uint8_t>(column - 1));
    regs.set_dh(static_cast<std::uint8_t>(row - 1));
    dos::int86(0x10, &regs, &regs);
}

// The cursor's column on page 0.
static std::int16_t cursor_column(void)
{
    dos::REGS regs = {};

    regs.set_ah(0x03);
    regs.set_bh(0);
    dos::int86(0x10, &regs, &regs);
    return static_cast<std::int16_t>(regs.dl() + 1);
}

// The cursor's row on page 0.
static std::int16_t cursor_row(void)
{
    dos::REGS regs = {};

    regs.set_ah(0x03);
    regs.set_bh(0);
    dos::int86(0x10, &regs, &regs);
    return static_cast<std::int16_t>(regs.dh() + 1);
}

// The first scan line of the cursor shape, which is one for all pages.
static std::int16_t cursor_start_line(void)
{
    dos::REGS regs = {};

    regs.set_ah(0x03);
    dos::int86(0x10, &regs, &regs);
    return regs.ch();
}

// The last scan line of the cursor shape.
static std::int16_t cursor_end_line(void)
{
    dos::REGS regs = {};

    regs.set_ah(0x03);
    dos::int86(0x10, &regs, &regs);
    return regs.cl();
}

// Set the cursor shape; a start line with bit 5 set hides the cursor.
static void cursor_set_shape(std::int16_t start, std::int16_t end)
{
    dos::REGS regs = {};

    regs.set_ah(0x01);
    regs.set_ch(static_cast<std::uint8_t>(start));
    regs.set_cl(static_cast<std::uint8_t>(end));
    dos::int86(0x10, &regs, &regs);
}

// Read the character and attribute under the cursor.
static void cell_read(std::uint8_t *character, std::uint8_t *attribute)
{
    dos::REGS regs = {};

    regs.set_ah(0x08);
    regs.set_bh(0);
    dos::int86(0x10, &regs, &regs);
    *character = regs.al();
    *attribute = regs.ah();
}

// Write one character with its attribute under the cursor, which stays put.
static void cell_write(std::uint8_t character, std::uint8_t attribute)
{
    dos::REGS regs = {};

    regs.set_ah(0x09);
    regs.set_al(character);
    regs.set_bl(attribute);
    regs.set_bh(0);
    regs.cx = 1;
    dos::int86(0x10, &regs, &regs);
}

// Place one cell of the box.
static void box_cell(std::int16_t x, std::int16_t y, std::uint8_t character)
{
    cursor_goto(x, y);
    cell_write(character, BOX_ATTRIBUTE);
}

// One frame row: a corner, the line between, the other corner.
static void box_rule(std::int16_t column, std::int16_t y, std::int16_t width, std::uint8_t left,
                     std::uint8_t right)
{
    std::int16_t x;

    box_cell(column, y, left);
    for (x = column + 1; x <= column + width - 2; x++)
        box_cell(x, y, 0xCD);
    box_cell(column + width - 1, y, right);
}

// Show text in a framed box at column, row for hold_time, then put back
// exactly what the box covered and the cursor as it was. The caller sees
// none of it: this is the sysop's screen. The box must fit the screen.
void local_popup(std::int16_t column, std::int16_t row, std::int32_t hold_time, const char *text)
{
    std::int16_t start_line, end_line, old_column, old_row;
    std::int16_t width, x, y, i;
    std::uint8_t *saved, *p;

    start_line = cursor_start_line();
    end_line = cursor_end_line();
    cursor_set_shape(HIDDEN_CURSOR, 0);
    old_column = cursor_column();
    old_row = cursor_row();
    width = static_cast<std::int16_t>(std::strlen(text) + 4);

    saved = static_cast<std::uint8_t *>(dos::malloc(static_cast<std::uint16_t>(6 * width)));
    if (saved != NULL) {
        /* Save what lies under the box, row by row, char then attribute. */
        p = saved;
        for (y = row; y <= row + 2; y++)
            for (x = column; x <= column + width - 1; x++) {
                cursor_goto(x, y);
                cell_read(p, p + 1);
                p += 2;
            }

        box_rule(column, row, width, 0xC9, 0xBB);
        box_cell(column, row + 1, 0xBA);
        box_cell(column + 1, row + 1, ' ');
        for (i = 0; text[i] != '\0'; i++)
            box_cell(column + 2 + i, row + 1, static_cast<std::uint8_t>(text[i]));
        box_cell(column + width - 2, row + 1, ' ');
        box_cell(column + width - 1, row + 1, 0xBA);
        box_rule(column, row + 2, width, 0xC8, 0xBC);

        host_delay(hold_time);

        /* Put every cell back in the order it was saved. */
        p = saved;
        for (y = row; y <= row + 2; y++)
            for (x = column; x <= column + width - 1; x++) {
                cursor_goto(x, y);
                cell_write(p[0], p[1]);
                p += 2;
            }
        dos::free(saved);
    }

    cursor_goto(old_column, old_row);
    cursor_set_shape(start_line, end_line);
}
