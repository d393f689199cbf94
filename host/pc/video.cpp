// BIOS video on page 0 of an 80x25 colour text mode. Other pages do not
// exist on this PC: calls naming them change nothing. A cursor may be put
// anywhere, as on the real BIOS, but only cells on the screen are ever read
// or written.
#include "host/pc/services.h"

namespace pc
{

namespace
{

bool on_screen(int column, int row)
{
    return column >= 0 && column < screen_columns && row >= 0 && row < screen_rows;
}

} // namespace

// AH=01: CH is the start scan line (bit 5 hides the cursor), CL the end line.
// The shape is one for all pages.
void video_set_cursor_shape(text_screen &screen, dos::REGS &regs)
{
    screen.shape_start = regs.ch();
    screen.shape_end = regs.cl();
}

// AH=02: BH page, DH row, DL column, both from 0.
void video_set_cursor_position(text_screen &screen, dos::REGS &regs)
{
    if (regs.bh() != 0)
        return;
    screen.cursor_row = regs.dh();
    screen.cursor_column = regs.dl();
}

// AH=03: the page's position in DH/DL and the shape in CH/CL.
void video_read_cursor(const text_screen &screen, dos::REGS &regs)
{
    regs.set_ch(screen.shape_start);
    regs.set_cl(screen.shape_end);
    if (regs.bh() == 0) {
        regs.set_dh(screen.cursor_row);
        regs.set_dl(screen.cursor_column);
    } else {
        regs.dx = 0;
    }
}

// AH=08: the cell under the cursor, character in AL, attribute in AH. Off the
// screen (or on another page) it reads as a blank.
void video_read_cell(const text_screen &screen, dos::REGS &regs)
{
    cell c;
    if (regs.bh() == 0 && on_screen(screen.cursor_column, screen.cursor_row))
        c = screen.cells[screen.cursor_row][screen.cursor_column];
    regs.set_al(c.character);
    regs.set_ah(c.attribute);
}

// AH=09: AL written with attribute BL into CX cells from the cursor on, which
// stays where it is. The run goes on into the next rows as video memory does
// and stops at the end of the screen.
void video_write_cells(text_screen &screen, dos::REGS &regs)
{
    if (regs.bh() != 0 || !on_screen(screen.cursor_column, screen.cursor_row))
        return;
    int offset = screen.cursor_row * screen_columns + screen.cursor_column;
    int end = offset + regs.cx;
    if (end > screen_rows * screen_columns)
        end = screen_rows * screen_columns;
    for (; offset < end; ++offset) {
        cell &c = screen.cells[offset / screen_columns][offset % screen_columns];
        c.character = regs.al();
        c.attribute = regs.bl();
    }
}

} // namespace pc
