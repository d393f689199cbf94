// The soak across two mounts of one share: nodes of the first half reach
// the BBS through mount A, the others through mount B, as on two machines;
// the checker and the drain's final look read the server's own folder.
// BIN_DIR, when given, is where the bbshost it runs is (tests/nfs/run gives
// one whose bbshost runs the real one on the machine of the mount).
//   share_soak SERVER_FOLDER MOUNT_A MOUNT_B [NODES [RUNS [SECONDS [BIN_DIR]]]]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testkit/soak.h"

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fputs("usage: share_soak SERVER_FOLDER MOUNT_A MOUNT_B [NODES [RUNS [SECONDS [BIN_DIR]]]]\n",
                   stderr);
        return 2;
    }
    soak::settings s;
    s.bin_dir = argc > 7 ? argv[7] : JOIN_BIN_DIR;
    s.folder = argv[1];
    std::string a = argv[2], b = argv[3];
    s.nodes = argc > 4 ? std::atoi(argv[4]) : 8;
    s.runs_per_node = argc > 5 ? std::atoi(argv[5]) : 15;
    s.max_seconds = argc > 6 ? std::atof(argv[6]) : 120;
    s.drive_of = [&](int node) { return node <= s.nodes / 2 ? a : b; };
    soak::report r = soak::run(s);
    soak::print(r, stdout);
    return r.ok() ? 0 : 1;
}
