/* The floor each plug-in run is measured against: the smallest C program
 * that makes the same file system calls and writes the same amount to the
 * terminal, with no host, no trace and no second process.
 * joinon-safe and joinoff-safe create their files as a host must for them to
 * appear whole: a new name is a nameless file linked in, a name that exists
 * is written under a private name and renamed over.
 * usage: minimal_plugin joinon|joinoff|joinon-safe|joinoff-safe|joinview|
 *                       joinview-notice|joinsend bbsdir node nodes */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char *const stems[] = {"JOINED", "IN_MSG", "LOGOFF"};
static char name[36] = "JOHN DOE";
static char path[4096];
static int safe;

static void say(const char *text)
{
    ssize_t ignored = write(1, text, strlen(text));
    (void)ignored;
}

/* path made whole: linked in when new, renamed over when it exists. */
static void create_whole(const char *dir, const void *bytes, size_t size)
{
    char folder[4096], other[4200];
    struct stat st;
    int fd;

    snprintf(folder, sizeof folder, "%s/JOIN", dir);
    if (lstat(path, &st) != 0) {
        fd = open(folder, O_TMPFILE | O_WRONLY, 0644);
        if (fd < 0)
            return;
        if (write(fd, bytes, size) < 0)
            perror(path);
        snprintf(other, sizeof other, "/proc/self/fd/%d", fd);
        if (linkat(AT_FDCWD, other, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0)
            perror(path);
        close(fd);
        return;
    }
    snprintf(other, sizeof other, "%s/.new-%d", folder, (int)getpid());
    fd = open(other, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return;
    if (write(fd, bytes, size) < 0)
        perror(other);
    close(fd);
    if (rename(other, path) != 0)
        perror(path);
}

static void create(const char *dir, const char *stem, int from, int to, const void *bytes,
                   size_t size)
{
    int fd;

    snprintf(path, sizeof path, "%s/JOIN/%s%d.%d", dir, stem, from, to);
    if (safe) {
        create_whole(dir, bytes, size);
        return;
    }
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    if (write(fd, bytes, size) < 0)
        perror(path);
    close(fd);
}

/* The clear screen, then the inbox emptied and one JOINED for every other node. */
static void joinon(const char *dir, int node, int nodes)
{
    int n, k;

    for (n = 1; n <= nodes; n++)
        for (k = 0; k < 3; k++) {
            snprintf(path, sizeof path, "%s/JOIN/%s%d.%d", dir, stems[k], n, node);
            unlink(path);
        }
    say("\x1b[2J\x1b[H\r\n");
    for (n = 1; n <= nodes; n++)
        if (n != node)
            create(dir, "JOINED", node, n, name, sizeof name);
}

static void joinoff(const char *dir, int node, int nodes)
{
    int n;

    say("\x1b[2J\x1b[H\r\n");
    for (n = 1; n <= nodes; n++) {
        snprintf(path, sizeof path, "%s/JOIN/JOINED%d.%d", dir, node, n);
        unlink(path);
    }
    say("\x1b[2J\x1b[H\r\n");
    for (n = 1; n <= nodes; n++)
        if (n != node)
            create(dir, "LOGOFF", node, n, name, sizeof name);
}

static void show_menu(const char *dir)
{
    char text[4096];
    ssize_t got;
    int fd;

    say("\x1b[2J\x1b[H");
    snprintf(path, sizeof path, "%s/PB/TEXT/MENU.ANS", dir);
    fd = open(path, O_RDONLY);
    if (fd < 0)
        return;
    while ((got = read(fd, text, sizeof text)) > 0)
        if (write(1, text, (size_t)got) < 0)
            break;
    close(fd);
}

/* The scan; with a notice: the activity record, the notice read, shown and
 * removed, the pop-up box's half second, the key; then the menu screen. */
static void joinview(const char *dir, int node, int nodes, int notice)
{
    static const char activity[21] = "Join: Who'd Log On";
    char bytes[120];
    struct timespec half = {0, 500000000L};
    int n, k, fd, found = 0;
    char key;

    for (n = 1; n <= nodes; n++)
        for (k = 0; k < 3; k++) {
            snprintf(path, sizeof path, "%s/JOIN/%s%d.%d", dir, stems[k], n, node);
            if (access(path, F_OK) == 0)
                found = 1;
        }
    if (notice && found) {
        nanosleep(&half, NULL);
        say("\x1b[2J\x1b[H\r\n");
        for (n = 1; n <= nodes; n++) {
            snprintf(path, sizeof path, "%s/JOIN/JOINED%d.%d", dir, n, node);
            if (access(path, F_OK) != 0)
                continue;
            snprintf(bytes, sizeof bytes, "%s/PB/USERDOES.%d", dir, node);
            fd = open(bytes, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                if (write(fd, activity, sizeof activity) < 0)
                    perror(bytes);
                close(fd);
            }
            fd = open(path, O_RDONLY);
            if (fd < 0)
                continue;
            if (read(fd, bytes, sizeof bytes) < 0)
                perror(path);
            close(fd);
            say("\x1b[0;36m+=====================================================================+"
                "\r\n"
                "    JOHN DOE             : Joined You On This Bbs On Node :  02 \r\n");
            unlink(path);
        }
        say("\r\n    Press <ENTER> To Continue\r\n");
        if (read(0, &key, 1) < 0)
            perror("key");
    }
    show_menu(dir);
}

/* The pop-up box's half second, the node list read as joinsend reads it (the
 * file opened afresh for every node, n reads for node n), the question, the
 * answer N. */
static void joinsend(const char *dir, int nodes)
{
    struct timespec half = {0, 500000000L};
    char record[64], line[160], key;
    int n, i, fd;

    nanosleep(&half, NULL);
    say("\x1b[2J\x1b[H\r\n\x1b[0;36m+==================================+\r\n");
    snprintf(path, sizeof path, "%s/PB/ONLINE.PRO", dir);
    for (n = 1; n <= nodes; n++) {
        memset(record, 0, sizeof record);
        fd = open(path, O_RDONLY);
        if (fd >= 0) {
            for (i = 0; i < n; i++)
                if (read(fd, record, sizeof record) <= 0)
                    break;
            close(fd);
        }
        record[35] = '\0';
        record[63] = '\0';
        snprintf(line, sizeof line, "   Node %02d : %-26s  %-16s \r\n", n, record, record + 36);
        say(line);
    }
    say("\r\n   Would you like to send a message to another node ?? : [Y/n] ");
    if (read(0, &key, 1) < 0)
        perror("key");
    say("No");
}

int main(int argc, char **argv)
{
    int node, nodes;

    if (argc != 5) {
        fprintf(stderr, "usage: minimal_plugin joinon|joinoff|joinon-safe|joinoff-safe|joinview|"
                        "joinview-notice|joinsend bbsdir node nodes\n");
        return 2;
    }
    node = atoi(argv[3]);
    nodes = atoi(argv[4]);
    safe = strstr(argv[1], "-safe") != NULL;
    if (!strcmp(argv[1], "joinon") || !strcmp(argv[1], "joinon-safe"))
        joinon(argv[2], node, nodes);
    else if (!strcmp(argv[1], "joinoff") || !strcmp(argv[1], "joinoff-safe"))
        joinoff(argv[2], node, nodes);
    else if (!strcmp(argv[1], "joinview"))
        joinview(argv[2], node, nodes, 0);
    else if (!strcmp(argv[1], "joinview-notice"))
        joinview(argv[2], node, nodes, 1);
    else if (!strcmp(argv[1], "joinsend"))
        joinsend(argv[2], nodes);
    else
        return 2;
    return 0;
}
