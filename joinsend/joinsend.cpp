/* joinsend: the node messenger. */
#include "joinsend/joinsend.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "host/host.h"
#include "host/host_files.h"
#include "joinfiles/joinfiles.h"
#include "joinview/title_box.h"

#define NODE_MARKS 32768 /* one mark for every node number a node_count can reach */
#define MESSAGE_LENGTH 60
#define NODE_FIELD_LENGTH 1

/* A blank and Nodepost in colour 3, two blanks, V in colour 3, 2.10 in
 * colour 7, then blanks up to the 72 columns of the title field. */
static const char title_field[] = "\x03 Nodepost  \x03V\x07"
                                  "2.10"
                                  "                                                        ";

static struct {
    char join_dir[JOIN_DIR_SIZE];
    int can_send;                                    /* a usable join directory was given */
    unsigned char online_record[ONLINE_RECORD_SIZE]; /* the record read last */
    int record_whole;                                /* it is the node's own, whole record */
    std::int16_t file_handle;
    unsigned char idle_nodes[NODE_MARKS]; /* 1: the list showed the node waiting for a call */
    char message_text[MESSAGE_LENGTH + 2];
    char node_field[10];
    std::int16_t target_node;
    char file_name[JOIN_NAME_SIZE];
    char record_line[120];
} st;

/*
 * Leaves the record of node n in online_record: ONLINE.PRO is opened afresh
 * and read 64 bytes at a time, n times from its start, as the host keeps
 * rewriting it. record_whole says whether every one of those reads gave a
 * whole record, so that what the buffer holds is node n's and nobody else's.
 */
static void read_online_record(std::int16_t n)
{
    char path[JOIN_NAME_SIZE];
    int len;

    st.record_whole = 0;
    len = snprintf(path, sizeof path, "%s" ONLINE_FILE_NAME, system_dir);
    if (len < 0 || len >= (int)sizeof path)
        return;
    st.file_handle = dos::open(path, dos::OPEN_READ);
    if (st.file_handle == -1)
        return;
    st.record_whole = 1;
    for (int i = 0; i < n; i++)
        if (dos::read(st.file_handle, st.online_record, ONLINE_RECORD_SIZE) != ONLINE_RECORD_SIZE)
            st.record_whole = 0;
    dos::close(st.file_handle);
}

/* One line per node; the nodes without a caller are marked in idle_nodes. */
static void show_node_list()
{
    char name[ONLINE_NAME_SIZE + 1];
    char info[ONLINE_INFO_SIZE + 1];

    for (int n = 1; n <= config.node_count; n++) {
        read_online_record(n);
        /* The fields need not hold a NUL: take each only up to its end. */
        memcpy(name, st.online_record + ONLINE_NAME_AT, ONLINE_NAME_SIZE);
        name[ONLINE_NAME_SIZE] = '\0';
        memcpy(info, st.online_record + ONLINE_INFO_AT, ONLINE_INFO_SIZE);
        info[ONLINE_INFO_SIZE] = '\0';
        /* A name that sorts above one blank is a caller; a blank-led
         * name that goes on counts too. */
        if (st.record_whole && strcmp(name, " ") > 0) {
            host_printf("\x03   Node\x01 %02d\x03 :\x06 %-26s \x06 %-16s \n", n, name, info);
        } else {
            host_printf("\x03   Node\x01 %02d\x03 :\x04 Waiting For Call \n", n);
            st.idle_nodes[n] = 1;
        }
    }
}

/* Asks for a message and a node, and leaves the message there as IN_MSG. */
static void send_message(const char *sender_name)
{
    char name[ANNOUNCE_SIZE + 1];

    host_printf("\n\x03   Would you like to send a message to another node ?? : ");
    if (host_ask_yes_no(1) == 0)
        return;

    host_printf("\n   \x06"
                "Enter the Message you want to send to another node "
                "\x03(\x01maximum 60 Chars.\x03) \x07:\x03 \n   ");
    host_printf("\x07---------\x01"
                "10\x07--------\x01"
                "20\x07--------\x01"
                "30\x07--------\x01"
                "40\x07--------\x01"
                "50\x07-------\x01"
                "60\x03\n   ");
    host_input(st.message_text, MESSAGE_LENGTH, INPUT_TEXT);
    if (st.message_text[0] == '\0' || st.message_text[0] == ' ')
        host_exit();

    host_printf("\n   \x06"
                "Enter the Desired NodeNumber to send the message to\x07: \x03");
    host_input(st.node_field, NODE_FIELD_LENGTH, INPUT_DIGITS);
    st.target_node = (std::int16_t)atoi(st.node_field);
    if (st.target_node < 1 || st.target_node > config.node_count || st.target_node == node_number ||
        st.idle_nodes[st.target_node])
        host_exit();

    if (!join_file_name(st.file_name, IN_MSG_FORMAT, st.join_dir, node_number, st.target_node))
        return;
    st.file_handle = dos::creat(st.file_name, dos::CREAT_WRITE);
    if (st.file_handle == -1)
        return;
    memcpy(name, sender_name, ANNOUNCE_SIZE);
    name[ANNOUNCE_SIZE] = '\0';
    /* 99 characters and a NUL; the two bytes after it stay zero. */
    memset(st.record_line, 0, sizeof st.record_line);
    snprintf(st.record_line, sizeof st.record_line, MESSAGE_FORMAT, name, st.message_text);
    dos::write(st.file_handle, st.record_line, MESSAGE_SIZE);
    dos::close(st.file_handle);
}

/*
 * Run from a menu item. Lists every node with the caller on it, from the
 * host's ONLINE.PRO, or that it is waiting for a call; then offers to leave
 * a one-line message for the caller on another node, as IN_MSG<this>.<node>
 * in the join directory (argument 1), where that node's joinview shows it.
 * A second argument of any text signs the message with the caller's alias.
 */
int joinsend_main(int argc, char **argv)
{
    st = {};
    multitasker_type = MT_NONE;

    detect_multitasker();
    announce_multitasker();
    host_refresh_status(12);

    if (argc < 2)
        host_printf(USAGE_MESSAGE);
    else
        st.can_send = take_join_dir(st.join_dir, argv[1]);

    host_printf("\x0c\n");
    draw_title_box(title_field);
    show_node_list();

    /* Without a place to leave it, no message is offered. */
    if (!st.can_send)
        return 0;
    send_message(argc > 2 ? cur_user.user_alt_name : cur_user.user_name);
    return 0;
}
