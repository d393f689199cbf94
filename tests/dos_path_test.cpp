// DOS paths on Linux: drives, case, "..", and what names nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "node/dos_path.h"
#include "testkit/harness.h"

TEST(DosPath, MapsThroughTheDriveTable)
{
    harness::temp_bbs bbs;
    std::filesystem::create_directories(bbs.native("Files/Sub"));
    node::drive_table drives;
    ASSERT_TRUE(drives.add('c', bbs.root()));
    ASSERT_TRUE(drives.add('D', bbs.native("JOIN") + "/"));

    struct Case {
        const char *dos;
        std::optional<std::string> native; // relative to the BBS root
    } cases[] = {
        {"C:\\JOIN\\JOINED2.5", "JOIN/JOINED2.5"},
        {"c:\\join\\joined2.5", "JOIN/JOINED2.5"},    // file names are upper case
        {"C:\\FILES\\SUB\\x.txt", "Files/Sub/X.TXT"}, // directories found in any case
        {"C:/files/sub/x", "Files/Sub/X"},            // DOS takes '/' as well
        {"D:\\IN_MSG1.2", "JOIN/IN_MSG1.2"},
        {"C:\\..\\..\\PB\\ONLINE.PRO", "PB/ONLINE.PRO"}, // ".." stops at the root
        {"C:\\JOIN\\..\\..\\JOIN\\.\\A", "JOIN/A"},
        {"C:\\", ""},
        {"JOIN\\A", "JOIN/A"},                            // no drive: C:
        {"E:\\JOIN\\A", std::nullopt},                    // unmapped drive
        {"C:\\JOIN\\\\A", std::nullopt},                  // an empty name
        {"C:\\NOWHERE\\A", "NOWHERE/A"},                  // missing: fails when used
        {"C:\\BBS\\PB\\ONLINE.PRO", "BBS/PB/ONLINE.PRO"}, // every missing folder kept
        {"C:\\files\\no\\deeper\\x", "Files/NO/DEEPER/X"},
    };
    for (auto &c : cases) {
        auto got = drives.map(c.dos);
        if (!c.native) {
            EXPECT_FALSE(got) << c.dos;
            continue;
        }
        ASSERT_TRUE(got) << c.dos;
        std::string expected = c.native->empty() ? bbs.root() : bbs.native(*c.native);
        EXPECT_EQ(*got, expected) << c.dos;
    }
}

TEST(DosPath, MissingFolderIsLookedForAgainOnceMade)
{
    harness::temp_bbs bbs;
    node::drive_table drives;
    ASSERT_TRUE(drives.add('C', bbs.root()));
    EXPECT_EQ(*drives.map("C:\\LATER\\SUB\\A"), bbs.native("LATER/SUB/A"));
    std::filesystem::create_directories(bbs.native("later/sub"));
    EXPECT_EQ(*drives.map("C:\\LATER\\SUB\\A"), bbs.native("later/sub/A"));
    // The root was listed for LATER; a folder made beside it since is still
    // found, in the case it was made in.
    std::filesystem::create_directories(bbs.native("Newer"));
    EXPECT_EQ(*drives.map("C:\\NEWER\\A"), bbs.native("Newer/A"));
}

TEST(DosPath, ParsesDriveOption)
{
    char letter = 0;
    std::string root;
    EXPECT_TRUE(node::parse_drive("d=/srv/bbs", letter, root));
    EXPECT_EQ(letter, 'D');
    EXPECT_EQ(root, "/srv/bbs");
    for (const char *bad : {"", "C", "C=", "1=/x", "CC=/x", "C:/x"})
        EXPECT_FALSE(node::parse_drive(bad, letter, root)) << bad;
}
