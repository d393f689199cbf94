/* Join files: the small files in the shared join directory that carry
 * announcements and messages from one node to another. */
#pragma once

#define JOIN_DIR_SIZE 99   /* the directory, without its trailing backslash */
#define JOIN_NAME_SIZE 100 /* one join file name */

#define ANNOUNCE_SIZE 36 /* JOINED and LOGOFF: the caller's name field */
#define MESSAGE_SIZE 102 /* IN_MSG: name, three blanks, message, NULs */
#define MESSAGE_NAME_AT 0
#define MESSAGE_TEXT_AT 39

/* Each formatted with (directory, sender, recipient). */
#define JOINED_FORMAT "%s\\JOINED%d.%i"
#define IN_MSG_FORMAT "%s\\IN_MSG%d.%i"
#define LOGOFF_FORMAT "%s\\LOGOFF%d.%i"
#define MESSAGE_FORMAT "%-36.36s   %-60.60s"

/* What joinon, joinoff and joinsend show when started without the join
 * directory; the host waits for Enter at its end. */
#define USAGE_MESSAGE "\x0c\n\x01 Need Path For Join Files As An Argument \t"

/* Copies arg into dir with one trailing backslash taken off. Gives 0, and
 * leaves dir empty, when arg does not fit the buffer. */
int set_join_dir(char dir[JOIN_DIR_SIZE], const char *arg);

/* Nonzero when every join file name between nodes 1..highest_node fits
 * the name buffer for this directory. */
int join_dir_fits(const char *dir, int highest_node);

/* Formats one join file name; gives 0 when it would not fit. */
int join_file_name(char name[JOIN_NAME_SIZE], const char *format, const char *dir, int sender,
                   int recipient);

/* Takes arg as the join directory of this run. Gives 0, and leaves dir
 * empty, when it does not fit the buffer or when a name between this node
 * and any node up to node_count would not fit: such a run does no join
 * file work at all. */
int take_join_dir(char dir[JOIN_DIR_SIZE], const char *arg);

/* Leaves the caller's 36-byte name field for every other node from 1 to
 * node_count, in the file format names with (this node, that node). One
 * creat and one write each; a name that cannot be created is skipped. */
void announce_to_others(const char *dir, const char *format, const char *name_field);
