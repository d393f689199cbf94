// The node lock: one holder per node, its lease kept fresh by a thread,
// stale locks claimed by exactly one of many at once.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "node/door_call.h"
#include "node/node_lock.h"
#include "node/shared_file.h"
#include "testkit/door_package.h"

namespace fs = std::filesystem;

namespace
{

// Each test gets its own directory in place of the share, so node numbers can repeat between
// tests. Lock states are built by writing the lock file's text and then moving its modification
// time back, which spares the tests from waiting out a 30-second lease.
class NodeLock : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/join-lock-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    // A lock as another machine's node left it, its lease refreshed `age`
    // seconds ago.
    void foreign_lock(int node, double age)
    {
        // The stream is a temporary, closed and flushed at the end of this statement. Were it
        // still open when set_age runs, the later write would bring the modification time back to
        // now.
        std::ofstream(node::lock_path(dir, node)) << "elsewhere 4242 boot pidns 1234\n";
        set_age(node, age);
    }
    void set_age(int node, double age)
    {
        // The age is counted from the share's clock, the same one state() judges by, so a
        // difference to the local clock does not distort it.
        double now = *node::share_now(dir);
        timespec t[2];
        // The cast drops the fraction, so a lock reads up to a second older than asked: with now
        // at 1000.7 and an age of 31 the file gets 969 and reads as 31.7.
        t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(now - age);
        t[0].tv_nsec = t[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, node::lock_path(dir, node).c_str(), t, 0), 0);
    }
    node::lease_info state(int node, double lease = 30)
    {
        return node::inspect_node(dir, node, lease, *node::share_now(dir));
    }

    std::string dir;
};

} // namespace

TEST_F(NodeLock, ANodeHasOneHolder_FreedOnRelease)
{
    auto first = node::take_node(dir, 3, 30);
    ASSERT_TRUE(first);
    node::lease_info busy;
    // The refusal holds even within one process: the lock belongs to the returned object, not to
    // the pid. On refusal `busy` is filled with what is known of the holder.
    EXPECT_FALSE(node::take_node(dir, 3, 30, &busy));
    EXPECT_TRUE(busy.held);
    EXPECT_FALSE(busy.stale);
    EXPECT_TRUE(busy.this_machine);
    EXPECT_EQ(busy.pid, ::getpid());
    // This lock is a temporary that ends with the statement, so node 4 is free again before the
    // listing below, which expects no locks.
    EXPECT_TRUE(node::take_node(dir, 4, 30)) << "another node is free";
    first->release();
    EXPECT_FALSE(fs::exists(node::lock_path(dir, 3)));
    EXPECT_TRUE(node::take_node(dir, 3, 30));
    EXPECT_EQ(node::locked_nodes(dir), std::vector<int>{}) << "both released on destruction";
}

// The owner's line of a lock taken here by process `pid` (one of ours),
// with word `word` (0-based: host pid boot pidns nonce machine start) put
// as `value`.
std::string owner_line_with(const std::string &dir, size_t word, const std::string &value)
{
    // A real lock supplies a line with this process's true values, so just the replaced word is
    // false. The lock is released on return, and only the text is kept; node 9 must be free when
    // this is called.
    auto lock = node::take_node(dir, 9, 30);
    std::ifstream in(node::lock_path(dir, 9));
    std::string line;
    std::getline(in, line);
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    // An index past the last word leaves the line unchanged.
    if (word < w.size())
        w[word] = value;
    std::string out;
    for (const std::string &x : w)
        out += (out.empty() ? "" : " ") + x;
    return out + "\n";
}

TEST_F(NodeLock, StaleOnlyWhenTheHolderIsGoneOrItsLeaseRanOut)
{
    enum holder { foreign, dead_here, stopped_here, pid_reused, another_boot };
    struct Case {
        const char *what;
        double age; // of the lease, seconds
        holder who;
        bool stale;
    };
    // Ages of 5 and 31 lie on either side of the 30-second lease. For a process that can be looked
    // up here the lease does not count: a dead one is stale at age 0, a stopped one still holds at
    // 300. A lock from another machine or another boot can be judged by its lease alone.
    const Case cases[] = {
        {"another machine, fresh lease", 5, foreign, false},
        {"another machine, lease ran out", 31, foreign, true},
        {"a dead process here, fresh lease", 0, dead_here, true},
        {"a stopped process here, lease long run out", 300, stopped_here, false},
        {"its pid now another process's (another start time)", 0, pid_reused, true},
        {"this machine's id but another boot, fresh lease", 5, another_boot, false},
        {"this machine's id but another boot, lease ran out", 31, another_boot, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pid_t stopped = -1;
        if (c.who == foreign) {
            foreign_lock(1, c.age);
        } else if (c.who == pid_reused || c.who == another_boot) {
            // Word 6 is the start time and word 2 the boot. In the reused-pid case the pid stays
            // that of this living test process, so only the start time shows that the holder is
            // gone.
            std::string line = owner_line_with(dir, c.who == pid_reused ? 6 : 2, "1");
            std::ofstream(node::lock_path(dir, 1)) << line;
        } else {
            // The holder must be a separate process, so that it can really die or stop while the
            // test goes on.
            pid_t child = ::fork();
            if (child == 0) {
                auto lock = node::take_node(dir, 1, 30);
                if (c.who == stopped_here)
                    ::raise(SIGSTOP);
                // quick_exit runs neither the destructor of `lock` nor atexit handlers, and it
                // keeps the child from going on with the parent's test loop. The exit code tells
                // the parent whether the take succeeded.
                std::quick_exit(lock ? 0 : 1); // no release: it dies holding it
            }
            // WUNTRACED lets waitpid return for a stopped child too; without it the stopped case
            // would wait forever. The wait also ensures that the child has finished with the lock
            // file before its age is set.
            int status = 0;
            ::waitpid(child, &status, WUNTRACED);
            if (c.who == stopped_here) {
                ASSERT_TRUE(WIFSTOPPED(status));
                stopped = child;
            } else {
                ASSERT_EQ(WEXITSTATUS(status), 0);
            }
        }
        // This has to follow the writing of the file in every branch, since creating or writing it
        // sets the modification time to now.
        set_age(1, c.age);
        EXPECT_EQ(state(1).stale, c.stale);
        // The plain take comes before take_stale, because a successful claim there is a temporary:
        // it is released within its statement, and the node would then be free.
        EXPECT_FALSE(node::take_node(dir, 1, 30)) << "take never breaks a lock";
        EXPECT_EQ(node::take_stale(dir, 1, 30, *node::share_now(dir)).has_value(), c.stale);
        // The value stays -1 in the other cases, and kill with -1 would signal every process this
        // one may signal.
        if (stopped > 0) {
            ::kill(stopped, SIGKILL);
            ::waitpid(stopped, nullptr, 0);
        }
        // Where take_stale refused, the file is still there and would block the next case.
        fs::remove(node::lock_path(dir, 1));
    }
}

TEST_F(NodeLock, TheKeeperRefreshesTheLease_AndNoticesATakeOver)
{
    auto lock = node::take_node(dir, 2, 30);
    ASSERT_TRUE(lock);
    // The lease is set back to 100 seconds, so an age under 5 below can only come from a refresh.
    set_age(2, 100);
    lock->keep_alive(0.1, 30);
    // At one refresh every 0.1 seconds, 600 ms leaves room for several rounds even on a slow
    // machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_LT(state(2).age, 5);
    EXPECT_FALSE(lock->lost());
    // Another machine judged it stale and took it.
    std::ofstream(node::lock_path(dir, 2)) << "elsewhere 77 boot pidns 99\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(lock->lost());
    // Release has to compare the owner before it removes the file: the name now holds another
    // holder's lock.
    lock->release();
    EXPECT_TRUE(fs::exists(node::lock_path(dir, 2))) << "the new holder's lock stays";
}

TEST_F(NodeLock, ALockWhoseNameHoldsNoPlainFileAnyMoreIsLost)
{
    struct Case {
        const char *what;
        // The lambdas capture nothing, so they convert to this pointer. They return void, as
        // ASSERT macros demand; a failure there leaves only the lambda, not the test.
        void (*put)(const std::string &path, const std::string &copy);
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string &path,
                      const std::string &) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
        {"a folder", [](const std::string &path,
                        const std::string &) { ASSERT_TRUE(fs::create_directory(path)); }},
        {"a symlink to a copy of it",
         [](const std::string &path, const std::string &copy) { fs::create_symlink(copy, path); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto lock = node::take_node(dir, 6, 30);
        ASSERT_TRUE(lock);
        std::string path = node::lock_path(dir, 6), copy = dir + "/copy";
        // The copy is taken before the lock is removed, so the symlink leads to a file with the
        // right owner line and only the kind of the entry gives it away.
        fs::copy_file(path, copy);
        fs::remove(path);
        c.put(path, copy);
        // No keeper runs here; the direct call makes the check at once, without a wait.
        EXPECT_FALSE(lock->refresh());
        EXPECT_TRUE(lock->lost());
        lock->release();
        // remove_all also takes the folder, and removes a symlink without following it. The copy
        // has to go as well, because copy_file fails on an existing target in the next round.
        fs::remove_all(path);
        fs::remove(copy);
    }
}

// Removed while its lease is surely fresh, the lock is made again by its
// holder; removed once the lease lapsed, it may have been taken as stale and
// released by whoever logged the caller off: lost.
TEST_F(NodeLock, ALockRemovedUnderItsHolder_IsMadeAgainOnlyWhileItsLeaseIsFresh)
{
    auto fresh = node::take_node(dir, 1, 30);
    ASSERT_TRUE(fresh);
    fresh->keep_alive(0.05, 30);
    fs::remove(node::lock_path(dir, 1));
    // The keeper's interval is 0.05 seconds, so several rounds fit into this wait, well within the
    // 30-second lease.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(node::lock_path(dir, 1)));
    EXPECT_FALSE(fresh->lost());
    EXPECT_TRUE(fresh->still_ours());
    EXPECT_EQ(state(1).pid, ::getpid());

    auto lapsed = node::take_node(dir, 2, 30);
    ASSERT_TRUE(lapsed);
    lapsed->keep_alive(60, 0.2); // no refresh in time: the lease lapses
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::remove(node::lock_path(dir, 2));
    EXPECT_FALSE(lapsed->still_ours());
    EXPECT_TRUE(lapsed->lost());
    EXPECT_FALSE(fs::exists(node::lock_path(dir, 2)));
}

TEST_F(NodeLock, OfManyClaimingAStaleNodeAtOnceExactlyOneGetsIt)
{
    // The outcome of a race depends on timing, so one round proves little.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        foreign_lock(5, 120);
        std::atomic<int> claimed{0};
        // The vector has its full size before the threads start, and each writes only its own
        // element, so it needs no mutex. Keeping the winner's lock here also stops it from being
        // released while others are still trying.
        std::vector<std::optional<node::node_lock>> got(12);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&, i] {
                got[i] = node::take_stale(dir, 5, 30, *node::share_now(dir));
                if (got[i])
                    ++claimed;
            });
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(claimed, 1);
        EXPECT_FALSE(state(5).stale) << "the claim is a live lock";
        EXPECT_FALSE(node::take_stale(dir, 5, 30, *node::share_now(dir)))
            << "claimed: not stale any more";
        // Clearing destroys the winner's lock and so removes its file. The directory must then be
        // empty, with no helper file of a losing thread left in it.
        got.clear();
        EXPECT_FALSE(fs::exists(node::lock_path(dir, 5)));
        for (auto &e : fs::directory_iterator(dir))
            ADD_FAILURE() << "left behind: " << e.path();
    }
}

TEST_F(NodeLock, AProbeOrAsideFileAKilledRunLeftIsPrivate_AndSweptOnceOld)
{
    auto lock = node::take_node(dir, 2, 30);
    ASSERT_TRUE(lock);
    std::string left = node::private_path(dir);
    std::ofstream(left) << "t";
    // The sweep spares recent private files, which a running process may still be using, so the
    // file is made an hour old.
    fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_TRUE(node::is_private_name(fs::path(left).filename().string()));
    EXPECT_EQ(node::locked_nodes(dir), std::vector<int>{2});
    EXPECT_EQ(node::sweep_private_files(dir), 1);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(node::lock_path(dir, 2))) << "a lock is never swept";
}

TEST_F(NodeLock, TheLowestFreeNode_AStaleOneRecoveredFirst)
{
    auto one = node::take_node(dir, 1, 30);
    foreign_lock(2, 5);   // live elsewhere
    foreign_lock(3, 120); // stale
    std::vector<int> recovered;
    // Node 1 is held here, 2 is live elsewhere, 3 is stale and 4 free, so the search ends at 3 and
    // calls back with 3. The next search finds 3 taken and gets 4, without a callback.
    auto lock = node::take_lowest_node(dir, 1, 4, 30, [&](int n) { recovered.push_back(n); });
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->node(), 3);
    EXPECT_EQ(recovered, std::vector<int>{3});
    auto next = node::take_lowest_node(dir, 1, 4, 30, nullptr);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->node(), 4);
    EXPECT_FALSE(node::take_lowest_node(dir, 1, 4, 30, nullptr)) << "all busy";
}

// A door's claim is held for the call by the package's process: judged by
// that process here, and by the call's connection and time left, never by
// a lease that only door runs refresh.
TEST_F(NodeLock, ADoorClaim_IsAliveWhileItsCallIs)
{
    double now = *node::share_now(dir);
    struct Case {
        const char *what;
        double until; // from now; 0: not known
        bool stale;
    };
    const Case elsewhere[] = {
        {"another machine's call, its lease long run out, time left", 600, false},
        {"another machine's call, no time left known", 0, false},
        {"another machine's call, its time left ran out a lease ago", -31, true},
    };
    for (const Case &c : elsewhere) {
        SCOPED_TRACE(c.what);
        // The owner line comes first, then the call's details. An unknown end is written as a
        // plain 0, not as now plus 0.
        std::ofstream(node::lock_path(dir, 1))
            << "elsewhere 4242 boot pidns 1234\npackage 456e7679 1\nconnection -\nuntil "
            << std::to_string(c.until ? now + c.until : 0) << "\n";
        // Ten times the lease: judged by the lease, all three cases would be stale.
        set_age(1, 300);
        EXPECT_EQ(state(1).stale, c.stale);
        EXPECT_EQ(state(1).details.package, "Envy");
    }
    fs::remove(node::lock_path(dir, 1));

    // Here: the process of the call, and its TCP connection.
    package::connection call = package::connect_caller();
    ASSERT_GE(call.package, 0);
    auto lock = node::take_node(dir, 2, 30);
    ASSERT_TRUE(lock);
    node::lock_details d;
    d.package = "Envy";
    d.package_node = 2;
    d.connection = node::connection_of(call.package);
    ASSERT_EQ(d.connection.rfind("tcp:", 0), 0u) << d.connection;
    // The claim goes to this test process, which lives on, so the later change to stale can only
    // come from the closed connection.
    ASSERT_TRUE(lock->hand_to(::getpid(), d));
    std::string owner = state(2).owner;
    EXPECT_FALSE(state(2).stale);
    auto again = node::held_lock(dir, 2, owner);
    ASSERT_TRUE(again) << "a later run of the call finds it";
    // Abandoning drops the handle but leaves the file, which the checks below still read.
    again->abandon(); // left to the call, as a door run leaves it
    EXPECT_FALSE(node::held_lock(dir, 2, owner + "x"));
    ::close(call.caller);
    ::close(call.package);
    EXPECT_TRUE(state(2).stale);
    EXPECT_EQ(state(2).why_stale, "its caller's connection closed");
    lock->abandon();
}

// The next log-on at a package node takes the claim from the call before,
// alive or not, but only while that call still holds it.
TEST_F(NodeLock, TakingAClaimFromItsHolder_OnlyWhileItHoldsIt)
{
    // The lease is fresh, so take_stale would refuse without an owner to compare. A matching owner
    // lets it take a live lock, a different one does not.
    foreign_lock(3, 0);
    std::string seen = state(3).owner;
    std::string other = seen + " (another)";
    EXPECT_FALSE(node::take_stale(dir, 3, 30, *node::share_now(dir), &other));
    auto taken = node::take_stale(dir, 3, 30, *node::share_now(dir), &seen);
    ASSERT_TRUE(taken);
    // The file names the new holder now, so the owner seen before no longer matches.
    EXPECT_FALSE(node::take_stale(dir, 3, 30, *node::share_now(dir), &seen)) << "taken once";
}
