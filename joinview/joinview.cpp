/* joinview: the notice viewer. */
#include "joinview/joinview.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "host/host.h"
#include "host/host_files.h"
#include "joinfiles/joinfiles.h"
#include "joinview/title_box.h"

#define NOTICE_MAX 120 /* a join file is read up to this many bytes */

/* " Tidings" in colour 3, "V2.10" in colour 7 and 58 blanks: 72 columns. */
#define TITLE_FIELD                                                                                \
    "\x03 Tidings \x07V2.10"                                                                       \
    "                                                          "

/* A hex escape takes every hex digit after it, so a colour code followed
 * by one of A-F or a-f is closed off by splitting the literal. */
#define WARNING_ARGS_1_2                                                                           \
    "\x0c\n\x01 Need Path For Join Files As Argument  \x03#1\n"                                    \
    "\x01 Need Pause In Seconds As Argument     \x03#2"
#define WARNING_ARGS_3_4                                                                           \
    "\n\x01 Need name for ANS/ASC screen As Arg.  \x03#3\n"                                        \
    "\x01 Need name for RIP screen As Argument  \x03#4\t"
#define LOGON_NOTICE "    \x02%-20s\x03 :\x07 Joined You On This Bbs On Node\x03 :  \x01%02i \n"
#define MESSAGE_NOTICE                                                                             \
    "    \x02%-20.20s\x03 :\x07 Left a message To You On Node \x03 :  \x01%02i \n"                 \
    "\x07    MSG:\x03 %s\n\n"
#define ENTER_LINE                                                                                 \
    "\x03    Press \x05"                                                                           \
    "E\x04n\x02t\x01"                                                                              \
    "e\x06r \x03To Continue !\t\n\n"
#define LOGOFF_NOTICE "    \x02%-20s\x03 :\x07 Was The Last One To Leave From\x03 :  \x01%02i \n"
#define KEY_PROMPT                                                                                 \
    "\n\x07    Press \x03<\x06"                                                                    \
    "ENTER\x03>\x07 To Continue\n"

enum { KIND_JOINED, KIND_MESSAGE, KIND_LOGOFF };

static struct {
    int argc;
    char **argv;
    char join_dir[JOIN_DIR_SIZE];
    int four_args;
    int notice_waiting;
    int title_shown;
    int show_joined, show_message, show_logoff;
    int wait_timed, wait_key;
    std::int32_t pause_seconds;
    std::int32_t notice_length;
    char notice_buffer[NOTICE_MAX + 1]; /* room for a closing NUL */
    char sender_name[ANNOUNCE_SIZE + 1];
    char message_text[60 + 1];
    char notice_path[JOIN_NAME_SIZE];
    char delete_path[JOIN_NAME_SIZE];
    char activity_path[JOIN_NAME_SIZE];
    std::int32_t deadline;
} st;

/* An argument that was not given reads as empty text. */
static const char *argument(int i)
{
    return i < st.argc ? st.argv[i] : "";
}

/* atoi as the DOS library has it: a 16-bit result that wraps, taken
 * sign-extended. No overflow is possible, whatever the text. */
static std::int32_t atoi16(const char *s)
{
    std::uint16_t value = 0;
    int negative = 0;

    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    while (*s >= '0' && *s <= '9')
        value = (std::uint16_t)(value * 10 + (*s++ - '0'));
    if (negative)
        value = (std::uint16_t)(-value);
    return (std::int16_t)value;
}

/* A name that would not fit its buffer is taken as a file that is not
 * there, so that no other file is ever tested or touched in its place. */
static int join_file_exists(const char *format, int sender)
{
    if (!join_file_name(st.notice_path, format, st.join_dir, sender, node_number))
        return 0;
    return dos::access(st.notice_path, 0) == 0;
}

/* Three existence tests per node and nothing more. */
static void scan_join_dir()
{
    for (int n = 1; n <= config.node_count; n++) {
        if (join_file_exists(JOINED_FORMAT, n))
            st.notice_waiting = 1;
        if (join_file_exists(IN_MSG_FORMAT, n))
            st.notice_waiting = 1;
        if (join_file_exists(LOGOFF_FORMAT, n))
            st.notice_waiting = 1;
    }
}

/* Replaces this node's activity text in the host's USERDOES.<node>. */
static void write_activity(const char *text)
{
    char record[ACTIVITY_SIZE] = {};
    int len, fd;

    len = snprintf(st.activity_path, sizeof st.activity_path, "%s" ACTIVITY_FILE_STEM ".%d",
                   system_dir, node_number);
    if (len < 0 || len >= (int)sizeof st.activity_path)
        return;
    strncpy(record, text, sizeof record - 1);
    fd = dos::creat(st.activity_path, dos::CREAT_WRITE);
    if (fd == -1)
        return;
    dos::write(fd, record, sizeof record);
    dos::close(fd);
}

/* At most one kind per sender, in priority order; the path of the chosen
 * file is left in notice_path. Gives the kind, or -1 when none waits. */
static int select_kind(int n)
{
    st.show_joined = st.show_message = st.show_logoff = 1;

    if (st.show_joined) {
        if (!join_file_exists(JOINED_FORMAT, n)) {
            st.show_joined = 0;
        } else {
            st.show_message = st.show_logoff = 0;
            write_activity("Join: Who'd Log On");
        }
    }
    if (st.show_message) {
        if (!join_file_exists(IN_MSG_FORMAT, n)) {
            st.show_message = 0;
        } else {
            st.show_joined = st.show_logoff = 0;
            write_activity("Join: Receives MSG");
        }
    }
    if (st.show_logoff) {
        if (!join_file_exists(LOGOFF_FORMAT, n)) {
            st.show_logoff = 0;
        } else {
            st.show_joined = st.show_message = 0;
            write_activity("Join: Who'd Log Off");
        }
    }
    if (st.show_joined)
        return KIND_JOINED;
    if (st.show_message)
        return KIND_MESSAGE;
    if (st.show_logoff)
        return KIND_LOGOFF;
    return -1;
}

/* One read of at most 120 bytes; the sender's name is what comes first. */
static void read_notice(int fd)
{
    long length = dos::filelength(fd);
    int got;

    /* A length that cannot be found reads nothing. */
    if (length < 0)
        length = 0;
    if (length > NOTICE_MAX)
        length = NOTICE_MAX;
    st.notice_length = (std::int32_t)length;

    got = dos::read(fd, st.notice_buffer, (unsigned)st.notice_length);
    if (got < 0)
        return;
    /* A file cut short since its length was taken gives only what came. */
    if (got < st.notice_length)
        st.notice_length = got;
    /* The bytes read end with a NUL, so a name from a file shorter than
     * the name field ends where the file does. */
    st.notice_buffer[st.notice_length] = '\0';
    strncpy(st.sender_name, st.notice_buffer, ANNOUNCE_SIZE);
    st.sender_name[ANNOUNCE_SIZE] = '\0';
}

static void print_notice(int kind, int n)
{
    const char *text;

    switch (kind) {
    case KIND_JOINED:
        host_printf(LOGON_NOTICE, st.sender_name, n);
        break;
    case KIND_MESSAGE:
        text = st.notice_length > MESSAGE_TEXT_AT ? st.notice_buffer + MESSAGE_TEXT_AT : "";
        snprintf(st.message_text, sizeof st.message_text, "%-60.60s", text);
        host_printf(MESSAGE_NOTICE, st.sender_name, n, st.message_text);
        strcpy(st.message_text, "");
        host_printf(ENTER_LINE);
        break;
    case KIND_LOGOFF:
        host_printf(LOGOFF_NOTICE, st.sender_name, n);
        break;
    }
}

/* Shows, then deletes, the first waiting kind from sender n. A file that
 * cannot be opened or holds no name stays for the next run. */
static void show_node(int n)
{
    int kind, fd;

    kind = select_kind(n);
    if (kind < 0)
        return;
    strcpy(st.delete_path, st.notice_path);
    fd = dos::open(st.notice_path, dos::OPEN_SHARED);
    if (fd == -1)
        return;
    read_notice(fd);
    dos::close(fd);
    if (st.sender_name[0] == '\0')
        return;

    if (!st.title_shown) {
        draw_title_box(TITLE_FIELD);
        st.title_shown = 1;
    }
    print_notice(kind, n);
    st.sender_name[0] = '\0';
    dos::unlink(st.delete_path);

    st.pause_seconds = atoi16(argument(2));
    if (st.pause_seconds >= 1 && st.pause_seconds <= 10)
        st.wait_timed = 1;
    else
        st.wait_key = 1;
}

/* Gives the caller time to read, handing the idle time to the multitasker. */
static void wait_for_caller()
{
    if (st.wait_timed) {
        st.deadline = dos::time(nullptr) + st.pause_seconds;
        while (dos::time(nullptr) <= st.deadline)
            release_time_slice();
    } else if (st.wait_key) {
        host_printf(KEY_PROMPT);
        while (host_poll_key() == 0)
            release_time_slice();
    }
}

static void show_menu_screen()
{
    host_printf("\x0c");
    if (host_rip_active() && st.four_args) {
        host_rip_begin();
        host_rip_switch(0);
        host_rip_show_file(argument(4));
        host_rip_switch(1);
        host_rip_option(0);
        host_show_file(argument(3), "");
        host_rip_end();
    } else {
        host_show_file(argument(3), "");
    }
}

/*
 * Run where a menu is to be shown: joinview dir pause screen ripscreen.
 * Looks in the join directory for the log-on announcements, messages and
 * log-off announcements addressed to this node, shows the first waiting
 * kind from each sender under the title box, records what the caller is
 * doing in the node's activity file and deletes what it has shown. Then it
 * waits the pause (1 to 10 seconds) or for a key, and shows the menu
 * screen. With nothing waiting it only tests for the files and shows the
 * menu screen.
 */
int joinview_main(int argc, char **argv)
{
    memset(&st, 0, sizeof st);
    multitasker_type = MT_NONE;
    st.argc = argc;
    st.argv = argv;

    st.four_args = argc == 5;
    /* A directory whose names would not fit is never scanned. */
    if (take_join_dir(st.join_dir, argument(1)))
        scan_join_dir();

    if (st.notice_waiting) {
        detect_multitasker();
        announce_multitasker();
        host_refresh_status(12);
        if (argc < 4) {
            host_printf(WARNING_ARGS_1_2);
            host_printf(WARNING_ARGS_3_4);
        }
        host_printf("\x0c\n");
        for (int n = 1; n <= config.node_count; n++)
            show_node(n);
        wait_for_caller();
    }

    show_menu_screen();
    return 0;
}
