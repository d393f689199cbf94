/*
 * joinon: run when a caller logs on. Clears every join file waiting for this
 * node (announcements and messages left for an earlier caller too), then
 * announces the new caller to every other node with a JOINED file holding
 * the caller's 36-byte name field.
 */
#include "joinon/joinon.h"

#include <cstring>

#include "host/host.h"
#include "joinfiles/joinfiles.h"

#define HIDDEN_CALLER 0x800UL /* the caller does not want to be announced */

static struct {
    char dir[JOIN_DIR_SIZE];
    char name[JOIN_NAME_SIZE];
    int have_dir; /* join file work is done only with a usable directory */
} st;

/* Removes the join files that every node may have left for this one. */
static void clear_inbox()
{
    static const char *const formats[] = {JOINED_FORMAT, IN_MSG_FORMAT, LOGOFF_FORMAT};
    int n; /* wider than node_count, so a count of 32767 ends the loop */
    int k;

    for (n = 1; n <= config.node_count; n++)
        for (k = 0; k < 3; k++)
            if (join_file_name(st.name, formats[k], st.dir, n, node_number))
                dos::unlink(st.name);
}

/* Leaves a JOINED file with the caller's name field for every other node. */
static void announce(const char *name_field)
{
    int m; /* wider than node_count, so a count of 32767 ends the loop */
    int handle;

    for (m = 1; m <= config.node_count; m++) {
        if (m == node_number)
            continue;
        if (!join_file_name(st.name, JOINED_FORMAT, st.dir, node_number, m))
            continue;
        handle = dos::creat(st.name, dos::CREAT_WRITE);
        if (handle == -1)
            continue;
        dos::write(handle, name_field, ANNOUNCE_SIZE);
        dos::close(handle);
    }
}

int joinon_main(int argc, char **argv)
{
    memset(&st, 0, sizeof st);

    if (cur_user.user_flags & HIDDEN_CALLER)
        host_exit();
    if (argc < 2)
        host_printf("\x0c\n\x01 Need Path For Join Files As An Argument \t");
    else
        st.have_dir = set_join_dir(st.dir, argv[1]) &&
                      join_dir_fits(st.dir, config.node_count > node_number ? config.node_count
                                                                            : node_number);

    if (st.have_dir)
        clear_inbox();
    host_printf("\x0c\n");
    if (st.have_dir)
        announce(argc >= 3 ? cur_user.user_alt_name : cur_user.user_name);
    return 0;
}
