/*
 * joinoff: run when a caller leaves. Withdraws this node's log-on
 * announcements that nobody has seen yet, announces the departure to every
 * other node with a LOGOFF file, and hands over to the host's menu
 * function 9, which ends the call.
 */
#include "joinoff/joinoff.h"

#include <cstring>

#include "host/host.h"
#include "joinfiles/joinfiles.h"

#define MENU_LOGOFF 9

static struct {
    char dir[JOIN_DIR_SIZE];
    char name[JOIN_NAME_SIZE];
    int have_dir; /* join file work is done only with a usable directory */
} st;

/* Removes the JOINED files this node left; this node's own number too. */
static void withdraw_logons()
{
    int n; /* wider than node_count, so a count of 32767 ends the loop */

    for (n = 1; n <= config.node_count; n++)
        if (join_file_name(st.name, JOINED_FORMAT, st.dir, node_number, n))
            dos::unlink(st.name);
}

int joinoff_main(int argc, char **argv)
{
    memset(&st, 0, sizeof st);

    if (argc < 2)
        host_printf(USAGE_MESSAGE);
    else
        st.have_dir = take_join_dir(st.dir, argv[1]);

    host_printf("\x0c\n");
    if (st.have_dir)
        withdraw_logons();
    host_printf("\x0c\n");
    if (st.have_dir)
        announce_to_others(st.dir, LOGOFF_FORMAT,
                           argc >= 3 ? cur_user.user_alt_name : cur_user.user_name);
    host_menu_function(MENU_LOGOFF, "");
    return 0;
}
