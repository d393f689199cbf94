/*
 * Pins down how join files are named and how a message record is laid out. A directory argument
 * goes through set_join_dir into a fixed buffer, and join_file_name puts such a directory together
 * with a format and two node numbers. Both return false when the result does not fit. The last
 * test feeds MESSAGE_FORMAT to snprintf directly, since the byte positions it yields are what a
 * reader of the file depends on.
 */
#include <gtest/gtest.h>

#include <string>

#include "joinfiles/joinfiles.h"

// One backslash at most is dropped, because join_file_name puts in its own.
TEST(JoinFiles, TrailingBackslashRule)
{
    struct Case {
        const char *arg;
        const char *dir;
    } cases[] = {
        {"C:\\JOIN\\", "C:\\JOIN"},
        {"C:\\JOIN", "C:\\JOIN"},
        {"C:\\JOIN\\\\", "C:\\JOIN\\"},
        {"\\", ""},
        {"", ""},
    };
    for (auto &c : cases) {
        char dir[JOIN_DIR_SIZE];
        EXPECT_TRUE(set_join_dir(dir, c.arg)) << c.arg;
        EXPECT_STREQ(dir, c.dir) << c.arg;
    }
}

TEST(JoinFiles, DirectoryBufferHoldsAtMost98Characters)
{
    char dir[JOIN_DIR_SIZE];
    std::string fits(98, 'x'), too_long(99, 'x');
    EXPECT_TRUE(set_join_dir(dir, fits.c_str()));
    // 99 characters, yet it fits: the closing backslash does not count.
    EXPECT_TRUE(set_join_dir(dir, (fits + "\\").c_str()));
    EXPECT_FALSE(set_join_dir(dir, too_long.c_str()));
    EXPECT_STREQ(dir, "");
}

TEST(JoinFiles, NamesCarrySenderThenRecipientUnpadded)
{
    char name[JOIN_NAME_SIZE];
    ASSERT_TRUE(join_file_name(name, JOINED_FORMAT, "C:\\JOIN", 12, 3));
    EXPECT_STREQ(name, "C:\\JOIN\\JOINED12.3");
    ASSERT_TRUE(join_file_name(name, IN_MSG_FORMAT, "C:\\JOIN", 12, 3));
    EXPECT_STREQ(name, "C:\\JOIN\\IN_MSG12.3");
    ASSERT_TRUE(join_file_name(name, LOGOFF_FORMAT, "C:\\JOIN", 2, 5));
    EXPECT_STREQ(name, "C:\\JOIN\\LOGOFF2.5");
    // set_join_dir would take 95 characters, but "\JOINED1.1" adds 10 more.
    std::string long_dir(95, 'x');
    EXPECT_FALSE(join_file_name(name, JOINED_FORMAT, long_dir.c_str(), 1, 1));
}

TEST(JoinFiles, MessageRecordLayout)
{
    char record[120] = {};
    std::string name36(36, 'N');
    // One character over the field, to show that the format cuts as well as pads.
    std::string message61(61, 'm');
    snprintf(record, sizeof record, MESSAGE_FORMAT, name36.c_str(), message61.c_str());
    EXPECT_EQ(std::string(record, 36), name36);
    EXPECT_EQ(std::string(record + 36, 3), "   ");
    EXPECT_EQ(std::string(record + MESSAGE_TEXT_AT, 60), std::string(60, 'm'));
    EXPECT_EQ(record[99], '\0');

    snprintf(record, sizeof record, MESSAGE_FORMAT, "Ann", "hello");
    EXPECT_EQ(std::string(record, 39), "Ann" + std::string(33, ' ') + "   ");
    EXPECT_EQ(std::string(record + 39, 60), "hello" + std::string(55, ' '));
}
