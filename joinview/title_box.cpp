/* The title box, drawn in colour 4 with the PC's double-line characters. */
#include "joinview/title_box.h"

#include <cstring>

#include "host/host.h"

#define FRAME_INNER 77 /* the frame is 79 columns: two corners and 77 lines */

/* One frame line: colour 4, a corner, 77 horizontal lines, a corner. */
static void draw_frame_line(char left, char right, const char *end)
{
    char line[1 + 1 + FRAME_INNER + 1 + 1];

    line[0] = '\x04';
    line[1] = left;
    memset(line + 2, '\xcd', FRAME_INNER);
    line[2 + FRAME_INNER] = right;
    line[3 + FRAME_INNER] = '\0';
    host_printf("%s%s", line, end);
}

void draw_title_box(const char *title_field)
{
    draw_frame_line('\xc9', '\xbb', "\n");
    host_printf("\x04\xba   %s  \x04\xba\n", title_field);
    draw_frame_line('\xc8', '\xbc', "\n\n");
}
