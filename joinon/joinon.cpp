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

int joinon_main(int argc, char **argv)
{
    int hidden;

    memset(&st, 0, sizeof st);
    hidden = (cur_user.user_flags & HIDDEN_CALLER) != 0;

    /* A hidden caller sees nothing and is not announced, but the earlier
       caller's news is not theirs to see: the inbox is cleared all the same. */
    if (argc >= 2)
        st.have_dir = take_join_dir(st.dir, argv[1]);
    else if (!hidden)
        host_printf(USAGE_MESSAGE);

    if (st.have_dir)
        clear_inbox();
    if (hidden)
        host_exit();
    host_printf("\x0c\n");
    if (st.have_dir)
        announce_to_others(st.dir, JOINED_FORMAT,
                           argc >= 3 ? cur_user.user_alt_name : cur_user.user_name);
    return 0;
}
