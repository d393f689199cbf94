/* mount(2) for NFSv4, which busybox's mount sends to its own NFSv2/3 code.
 *   nfsmount SERVER:/PATH TARGET OPTIONS    (options as the kernel takes them: addr= included)
 *   nfsmount -u TARGET */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "-u") == 0) {
        if (umount2(argv[2], 0) == 0)
            return 0;
        fprintf(stderr, "nfsmount: umount %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    if (argc != 4) {
        fputs("usage: nfsmount SERVER:/PATH TARGET OPTIONS | nfsmount -u TARGET\n", stderr);
        return 2;
    }
    if (mount(argv[1], argv[2], "nfs4", 0, argv[3]) == 0)
        return 0;
    fprintf(stderr, "nfsmount: %s on %s (%s): %s\n", argv[1], argv[2], argv[3], strerror(errno));
    return 1;
}
