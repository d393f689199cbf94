/* Join file names and the trailing-backslash rule, shared by all plug-ins. */
#include "joinfiles/joinfiles.h"

#include <climits>
#include <cstdio>
#include <cstring>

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
