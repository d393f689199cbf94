/* joinsend: lists who is on each node and leaves a one-line message for the
 * caller on another node. */
#pragma once

int joinsend_main(int argc, char **argv);
