/* The three-line double frame that opens the screens of joinview and
 * joinsend. The title field must take exactly 72 visible columns (colour
 * codes take none) so that its line closes the 79-column frame. */
#pragma once

void draw_title_box(const char *title_field);
