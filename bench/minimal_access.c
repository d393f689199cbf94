/* The floor for a joinview run with nothing waiting: the same three
 * existence tests per node, made by the smallest C program that can.
 * usage: minimal_access joindir node nodes */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    static const char *const stems[] = {"JOINED", "IN_MSG", "LOGOFF"};
    char path[4096];
    int node, nodes, n, k, found = 0;

    if (argc != 4) {
        fprintf(stderr, "usage: minimal_access joindir node nodes\n");
        return 2;
    }
    node = atoi(argv[2]);
    nodes = atoi(argv[3]);
    for (n = 1; n <= nodes; n++)
        for (k = 0; k < 3; k++) {
            snprintf(path, sizeof path, "%s/%s%d.%d", argv[1], stems[k], n, node);
            if (access(path, F_OK) == 0)
                found = 1;
        }
    return found;
}
