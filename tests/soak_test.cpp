// A short concurrency soak in CI: 32 nodes at once through the real bbshost
// (the long run is bench/soak_bench).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "testkit/soak.h"

namespace
{

// A soak of nodes x runs each through the programs of this build; the seed
// may be given in JOIN_SOAK_SEED to replay a run. Its report is printed.
soak::report soak_of(int nodes, int runs_per_node, int kill_percent)
{
    soak::settings s;
    s.bin_dir = JOIN_BIN_DIR;
    s.nodes = nodes;
    s.runs_per_node = runs_per_node;
    s.max_seconds = 120;
    s.kill_percent = kill_percent;
    if (const char *seed = std::getenv("JOIN_SOAK_SEED"))
        s.seed = static_cast<unsigned>(std::strtoul(seed, nullptr, 10));
    soak::report r = soak::run(s);
    soak::print(r, stdout);
    return r;
}

TEST(Soak, ThirtyTwoNodesKeepTheJoinFolderSound_ShortRun)
{
    soak::report r = soak_of(32, 12, 0);

    EXPECT_TRUE(r.ok()) << r.faults.size()
                        << " faults, the first: " << (r.faults.empty() ? "" : r.faults.front());
    EXPECT_GE(r.runs, 32) << "the soak stopped before every node had run";
    EXPECT_GT(r.observed, 0) << "the checker never caught a join file";
    EXPECT_GT(r.shown[0] + r.shown[1] + r.shown[2] + r.drain_shown, 0)
        << "no notice was shown at all";
    EXPECT_EQ(r.left_over, 0);
}

// Nodes that crash (SIGKILL at a random moment of a run) must leave no
// empty or partial join file, nothing that shows twice, and nothing but
// private files, which the next node start sweeps.
TEST(Soak, NodesKilledAtRandomLeaveNoPartialFile)
{
    soak::report r = soak_of(16, 25, 30);

    EXPECT_TRUE(r.ok()) << r.faults.size()
                        << " faults, the first: " << (r.faults.empty() ? "" : r.faults.front());
    EXPECT_GT(r.killed, 0) << "no run was killed";
    EXPECT_GT(r.observed, 0) << "the checker never caught a join file";
    EXPECT_EQ(r.observed_empty, 0);
    EXPECT_EQ(r.left_over, 0);
}

} // namespace
