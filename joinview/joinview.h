/* joinview: shows the join files addressed to this node, then the menu
 * screen. */
#pragma once

int joinview_main(int argc, char **argv);
