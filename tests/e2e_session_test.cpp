// End to end: two `bbshost session` processes in two tmux windows on one
// BBS folder, two callers meeting through the join files, read off their
// screens.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

#include "testkit/harness.h"
#include "testkit/shell.h"
#include "testkit/tmux.h"

namespace
{

using sh::output_of;

bool shows(const std::string &screen, const std::string &text)
{
    return screen.find(text) != std::string::npos;
}

std::string record(std::string_view name, std::string_view info)
{
    std::string r(64, '\0');
    r.replace(0, name.size(), name);
    r.replace(36, info.size(), info);
    return r;
}

// Waits up to 30 s for a file to read as expected.
std::optional<std::string> settle(const harness::temp_bbs &bbs, const std::string &file,
                                  const std::optional<std::string> &want)
{
    std::optional<std::string> got;
    for (int i = 0; i < 600; ++i) {
        got = bbs.read(file);
        if (got == want)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
}

const char menu_mark[] = "E2E MENU: [S]end [W]ho [G]ood-bye";

} // namespace

TEST(E2eSession, TwoCallersMeet_NoticesMessageAndWhoIsOn)
{
    if (!sh::tmux_windows::available())
        GTEST_SKIP() << "no tmux";
    harness::temp_bbs bbs;
    bbs.write("bbshost.conf", "[bbs]\nnodes = 5\ndrive = C=.\n[session]\npause = 0\n");
    bbs.write("PB/TEXT/MENU.ANS", std::string("\x1b[1;33m") + menu_mark + "\x1b[0m\r\n");
    std::string session = "cd " + bbs.root() + " && " + JOIN_BIN_DIR + "/bbshost session";

    sh::tmux_windows t("join-e2e-session");
    t.open("bob", session + " --node 5 --user 'Bob Smith' --info Bergen");
    ASSERT_TRUE(shows(t.wait_for("bob", {menu_mark}), menu_mark)) << t.screen("bob");

    // Anna gives her name at log-on
    t.open("anna", session + " --node 2 --info Oslo");
    ASSERT_TRUE(shows(t.wait_for("anna", {"What is your name?"}), "What is your name?"));
    t.type("anna", "Anna Berg");
    t.enter("anna");
    ASSERT_TRUE(shows(t.wait_for("anna", {menu_mark}), menu_mark)) << t.screen("anna");
    EXPECT_EQ(bbs.read("PB/ONLINE.PRO"), std::string(64, '\0') + record("Anna Berg", "Oslo") +
                                             std::string(128, '\0') +
                                             record("Bob Smith", "Bergen"));

    // Bob, waiting at the menu, is shown the log-on notice without a key
    std::string s = t.wait_for("bob", {"Joined You", "<ENTER>"});
    EXPECT_TRUE(shows(s, "    Anna Berg            : Joined You On This Bbs On Node :  02")) << s;
    t.enter("bob");
    ASSERT_TRUE(shows(t.wait_for("bob", {menu_mark}), menu_mark)) << t.screen("bob");

    // both callers in the who's-online list, with what they do
    t.type("anna", "w");
    s = t.wait_for("anna", {"Who is on-line", "Press a key"});
    EXPECT_TRUE(shows(s, "   02    Anna Berg                  Oslo              Looking who is on"))
        << s;
    EXPECT_TRUE(shows(s, "   05    Bob Smith                  Bergen            At the main menu"))
        << s;
    EXPECT_TRUE(shows(s, "   03    Waiting for a call")) << s;
    t.type("anna", " ");
    ASSERT_TRUE(shows(t.wait_for("anna", {menu_mark}), menu_mark)) << t.screen("anna");

    // Anna leaves Bob a message with joinsend
    t.type("anna", "s");
    s = t.wait_for("anna", {"Would you like to send a message"});
    EXPECT_TRUE(shows(s, "   Node 05 : Bob Smith")) << s;
    t.type("anna", "y");
    t.wait_for("anna", {"maximum 60 Chars"});
    t.type("anna", "Coffee at eight?");
    t.enter("anna");
    t.wait_for("anna", {"NodeNumber"});
    t.type("anna", "5");
    t.enter("anna");
    ASSERT_TRUE(shows(t.wait_for("anna", {menu_mark}), menu_mark)) << t.screen("anna");

    s = t.wait_for("bob", {"Left a message", "Press Enter To Continue !"});
    EXPECT_TRUE(shows(s, "    Anna Berg            : Left a message To You On Node  :  02")) << s;
    EXPECT_TRUE(shows(s, "    MSG: Coffee at eight?")) << s;
    t.enter("bob"); // the message's own Enter
    t.wait_for("bob", {"<ENTER>"});
    t.enter("bob");
    ASSERT_TRUE(shows(t.wait_for("bob", {menu_mark}), menu_mark)) << t.screen("bob");

    // Anna says good-bye: her record goes, Bob hears of it
    t.type("anna", "g");
    s = t.wait_for("anna", {"EXIT="});
    EXPECT_TRUE(shows(s, "Good-bye, Anna Berg. Thanks for calling!")) << s;
    EXPECT_TRUE(shows(s, "EXIT=0")) << s;
    EXPECT_EQ(bbs.read("PB/ONLINE.PRO"), std::string(256, '\0') + record("Bob Smith", "Bergen"));
    s = t.wait_for("bob", {"Was The Last One"});
    EXPECT_TRUE(shows(s, "    Anna Berg            : Was The Last One To Leave From :  02")) << s;
    t.enter("bob");
    ASSERT_TRUE(shows(t.wait_for("bob", {menu_mark}), menu_mark)) << t.screen("bob");

    // Bob's terminal is closed under him: he is logged off all the same
    EXPECT_FALSE(bbs.exists("JOIN/LOGOFF5.2"));
    t.close("bob");
    EXPECT_EQ(settle(bbs, "PB/ONLINE.PRO", std::string(320, '\0')), std::string(320, '\0'));
    EXPECT_EQ(settle(bbs, "JOIN/LOGOFF5.2", harness::name_field("Bob Smith")),
              harness::name_field("Bob Smith"));
    EXPECT_FALSE(bbs.exists("PB/USERDOES.5"));
}

// A terminal closed while a plug-in waits for the caller: the plug-in ends,
// and the session logs the caller off.
TEST(E2eSession, HangUpInsideAPlugin_LogsOff)
{
    if (!sh::tmux_windows::available())
        GTEST_SKIP() << "no tmux";
    harness::temp_bbs bbs;
    bbs.write("bbshost.conf", "[bbs]\nnodes = 3\ndrive = C=.\n");
    bbs.write("PB/TEXT/MENU.ANS", std::string(menu_mark) + "\r\n");
    sh::tmux_windows t("join-e2e-session");
    t.open("carl",
           "cd " + bbs.root() + " && " + JOIN_BIN_DIR + "/bbshost session --node 3 --user Carl");
    ASSERT_TRUE(shows(t.wait_for("carl", {menu_mark}), menu_mark)) << t.screen("carl");
    t.type("carl", "s");
    ASSERT_TRUE(shows(t.wait_for("carl", {"Would you like"}), "Would you like"));
    t.close("carl");
    EXPECT_EQ(settle(bbs, "JOIN/LOGOFF3.1", harness::name_field("Carl")),
              harness::name_field("Carl"));
    EXPECT_EQ(settle(bbs, "PB/ONLINE.PRO", std::string(192, '\0')), std::string(192, '\0'));
}
