// The host's DOS reads served from a read-ahead, and its existence tests
// answered from one listing of a much-tested folder: each gives what the
// plain system calls would have given at the time the host read the file or
// the folder, and the replaced-file check still holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "console/console.h"
#include "host/host.h"
#include "testkit/harness.h"

namespace fs = std::filesystem;
using harness::run;
using harness::temp_bbs;

namespace
{

// What a row's plug-in does; a plug-in's main takes no context pointer.
std::function<void()> script;

int scripted_main(int, char **)
{
    script();
    return 0;
}

harness::run_result run_script(const temp_bbs &bbs, std::function<void()> body)
{
    script = std::move(body);
    return run(scripted_main, bbs, {}, {"script"});
}

std::string pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);
    return bytes;
}

// Another writer changes the file in place: same inode, new bytes.
void rewrite_in_place(const temp_bbs &bbs, const std::string &relative, const std::string &bytes)
{
    std::FILE *f = std::fopen(bbs.native(relative).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

TEST(DosFiles, ReadsServedFromTheReadAhead)
{
    struct Row {
        const char *what;
        std::string file;
        unsigned record; // bytes per DOS read
        std::function<void(const temp_bbs &)> after_open;
        std::string expected; // what the reads give, in all
        int unlinked;         // dos::unlink's result after the reads
    } rows[] = {
        // One read of the whole file at open would have given the old bytes;
        // the new ones were never read, so they are not deleted either.
        {"changed between open and read", "OLD BYTES OF THE NOTICE", 10,
         [](const temp_bbs &bbs) { rewrite_in_place(bbs, "JOIN/F", "NEW BYTES OF THE NOTICE!"); },
         "OLD BYTES OF THE NOTICE", -1},
        {"larger than the buffer", pattern(200'003), 64, nullptr, pattern(200'003), 0},
        {"a record larger than what is left of the buffer", pattern(70'000), 40'000, nullptr,
         pattern(70'000), 0},
        {"short file", "SHORT", 64, nullptr, "SHORT", 0},
        {"empty file", "", 64, nullptr, "", 0},
        // The bytes of the open end the file: what another node appends
        // after them is the next open's.
        {"grows after the open", "FIRST", 64,
         [](const temp_bbs &bbs) {
             std::FILE *f = std::fopen(bbs.native("JOIN/F").c_str(), "ab");
             std::fputs(" AND MORE", f);
             std::fclose(f);
         },
         "FIRST", -1},
    };
    for (auto &row : rows) {
        temp_bbs bbs;
        bbs.write("JOIN/F", row.file);
        std::string got;
        std::vector<int> counts;
        int unlinked = 99;
        auto r = run_script(bbs, [&] {
            int h = dos::open("C:\\JOIN\\F", dos::OPEN_READ);
            if (h < 0)
                return;
            if (row.after_open)
                row.after_open(bbs);
            std::vector<char> buffer(row.record);
            int n;
            while ((n = dos::read(h, buffer.data(), row.record)) > 0) {
                counts.push_back(n);
                got.append(buffer.data(), static_cast<size_t>(n));
            }
            counts.push_back(n);
            counts.push_back(dos::read(h, buffer.data(), row.record)); // after the end
            dos::close(h);
            unlinked = dos::unlink("C:\\JOIN\\F");
        });
        EXPECT_EQ(got, row.expected) << row.what;
        ASSERT_GE(counts.size(), 2u) << row.what;
        EXPECT_EQ(counts[counts.size() - 2], 0) << row.what;
        EXPECT_EQ(counts.back(), 0) << row.what;
        for (size_t i = 0; i + 3 < counts.size(); ++i) // all but the last give a whole record
            EXPECT_EQ(counts[i], static_cast<int>(row.record)) << row.what << " read " << i;
        EXPECT_EQ(unlinked, row.unlinked) << row.what;
        EXPECT_EQ(bbs.exists("JOIN/F"), row.unlinked != 0) << row.what;
        // The trace tells each read as it was asked and answered.
        auto reads = r.calls("read");
        ASSERT_EQ(reads.size(), counts.size()) << row.what;
        for (size_t i = 0; i < reads.size(); ++i)
            EXPECT_EQ(reads[i],
                      "read(5, " + std::to_string(row.record) + ") = " + std::to_string(counts[i]))
                << row.what;
    }
}

// Enough existence tests of node 9's names in JOIN for the host to list it.
void many_tests()
{
    for (int n = 1; n <= 20; ++n)
        dos::access(("C:\\JOIN\\JOINED" + std::to_string(n) + ".9").c_str(), 0);
}

void another_node_writes_x(const temp_bbs &bbs)
{
    bbs.write("JOIN/X.9", "x");
}

// The listing answers a name at most once and never across a wait; the
// run's own creates and removes keep it true, so they need no new listing.
TEST(DosFiles, ExistenceTestsFromOneListing)
{
    struct Row {
        const char *what;
        std::function<void(const temp_bbs &)> before; // before the run
        std::function<void(const temp_bbs &)> during; // after the listing
        std::vector<int> expected;                    // access of X.9, then again
    } rows[] = {
        {"a file the run itself creates",
         nullptr,
         [](const temp_bbs &) {
             int h = dos::creat("C:\\JOIN\\X.9", dos::CREAT_WRITE);
             dos::write(h, "x", 1);
             dos::close(h);
         },
         {0, 0}},
        {"a file the run itself removes",
         another_node_writes_x,
         [](const temp_bbs &) { dos::unlink("C:\\JOIN\\X.9"); },
         {-1, -1}},
        // Not seen at its first test, as if it had come just after the
        // scan; the second test looks again.
        {"a file another node creates after the listing", nullptr, another_node_writes_x, {-1, 0}},
        {"a file another node removes after the listing",
         another_node_writes_x,
         [](const temp_bbs &bbs) { fs::remove(bbs.native("JOIN/X.9")); },
         {0, -1}},
        {"the run's own removal lists nothing again",
         nullptr,
         [](const temp_bbs &bbs) {
             dos::unlink("C:\\JOIN\\JOINED3.9");
             another_node_writes_x(bbs);
         },
         {-1, 0}},
        {"a file another node creates before a wait",
         nullptr,
         [](const temp_bbs &bbs) {
             another_node_writes_x(bbs);
             host_delay(0);
         },
         {0, 0}},
        {"a symlink in the listing",
         [](const temp_bbs &bbs) {
             bbs.write("victim", "secret");
             fs::create_symlink(bbs.native("victim"), bbs.native("JOIN/X.9"));
         },
         nullptr,
         {-1, -1}},
        {"a folder in the listing",
         [](const temp_bbs &bbs) { fs::create_directory(bbs.native("JOIN/X.9")); },
         nullptr,
         {-1, -1}},
        {"a lower-case name is another file",
         [](const temp_bbs &bbs) { bbs.write("JOIN/x.9", "x"); },
         nullptr,
         {-1, -1}},
    };
    for (auto &row : rows) {
        temp_bbs bbs;
        bbs.write("JOIN/JOINED3.9", "n");
        if (row.before)
            row.before(bbs);
        std::vector<int> seen;
        auto r = run_script(bbs, [&] {
            many_tests();
            if (row.during)
                row.during(bbs);
            seen.push_back(dos::access("C:\\JOIN\\X.9", 0));
            seen.push_back(dos::access("C:\\JOIN\\X.9", 0));
        });
        EXPECT_EQ(seen, row.expected) << row.what;
        EXPECT_EQ(r.calls("access").size(), 22u) << row.what; // every test in the trace
    }
}

// Every way a run waits for the caller or the clock ends what the listing
// may answer: a file another node made meanwhile is seen at its first test.
// A name of another extension is not in node 9's listing at all.
TEST(DosFiles, NoListingAnswersAcrossAWait)
{
    struct Row {
        const char *what;
        const char *keys;
        std::function<void()> wait;
        const char *name; // tested after the wait
    } rows[] = {
        {"a delay", "", [] { host_delay(500); }, "C:\\JOIN\\X.9"},
        {"the pause of a text", "\r", [] { host_printf("\t"); }, "C:\\JOIN\\X.9"},
        {"a line input", "a\r",
         [] {
             char line[8];
             host_input(line, 5, 0x80);
         },
         "C:\\JOIN\\X.9"},
        {"a yes/no question", "y", [] { host_ask_yes_no(1); }, "C:\\JOIN\\X.9"},
        {"an idle release", "", [] { release_time_slice(); }, "C:\\JOIN\\X.9"},
        {"no wait, but another extension", "", nullptr, "C:\\JOIN\\X.8"},
    };
    for (auto &row : rows) {
        temp_bbs bbs;
        harness::run_options options;
        options.input = row.keys;
        int seen = 99;
        script = [&] {
            many_tests();
            another_node_writes_x(bbs);
            bbs.write("JOIN/X.8", "x");
            if (row.wait)
                row.wait();
            seen = dos::access(row.name, 0);
        };
        run(scripted_main, bbs, options, {"script"});
        EXPECT_EQ(seen, 0) << row.what;
    }
}

// A positive answer whose file is gone by the open: the open fails, as
// the plug-ins already expect of a file another node took meanwhile.
TEST(DosFiles, ListedFileGoneByTheOpenFailsTheOpen)
{
    temp_bbs bbs;
    bbs.write("JOIN/X", "x");
    int there = 99, opened = 99;
    run_script(bbs, [&] {
        many_tests();
        there = dos::access("C:\\JOIN\\X", 0);
        fs::remove(bbs.native("JOIN/X"));
        opened = dos::open("C:\\JOIN\\X", dos::OPEN_READ);
    });
    EXPECT_EQ(there, 0);
    EXPECT_EQ(opened, -1);
}

} // namespace
