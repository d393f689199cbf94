/* Join file names, the trailing-backslash rule and the writing of the
 * announcements, shared by the plug-ins. */
#include "joinfiles/joinfiles.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "host/host.h"

int set_join_dir(char dir[JOIN_DIR_SIZE], const char *arg)
{
    size_t len = strlen(arg);

    if (len > 0 && arg[len - 1] == '\\')
        len--;
    if (len >= JOIN_DIR_SIZE) {
        dir[0] = '\0';
        return 0;
    }
    memcpy(dir, arg, len);
    dir[len] = '\0';
    return 1;
}

int join_dir_fits(const char *dir, int highest_node)
{
    /* The widest number a node counter can print: the highest node, or a
     * negative one when the host data is strange. */
    int widest = highest_node < 1 ? SHRT_MIN : highest_node;
    int len = snprintf(nullptr, 0, JOINED_FORMAT, dir, widest, widest);

    return len >= 0 && len < JOIN_NAME_SIZE;
}

int join_file_name(char name[JOIN_NAME_SIZE], const char *format, const char *dir, int sender,
                   int recipient)
{
    int len = snprintf(name, JOIN_NAME_SIZE, format, dir, sender, recipient);

    return len >= 0 && len < JOIN_NAME_SIZE;
}

int take_join_dir(char dir[JOIN_DIR_SIZE], const char *arg)
{
    int highest = config.node_count > node_number ? config.node_count : node_number;

    if (set_join_dir(dir, arg) && join_dir_fits(dir, highest))
        return 1;
    dir[0] = '\0';
    return 0;
}

void announce_to_others(const char *dir, const char *format, const char *name_field)
{
    char name[JOIN_NAME_SIZE];
    int m; /* wider than node_count, so a count of 32767 ends the loop */
    int handle;

    for (m = 1; m <= config.node_count; m++) {
        if (m == node_number)
            continue;
        if (!join_file_name(name, format, dir, node_number, m))
            continue;
        handle = dos::creat(name, dos::CREAT_WRITE);
        if (handle == -1)
            continue;
        dos::write(handle, name_field, ANNOUNCE_SIZE);
        dos::close(handle);
    }
}
