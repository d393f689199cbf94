// End to end in a real terminal (tmux): what the caller types at the
// session's name prompt, and a cursor key at joinview's key wait.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testkit/harness.h"
#include "testkit/tmux.h"

namespace
{

const char menu_mark[] = "MENU-SCREEN-MARK";

// The name node 3 announced to node 1 (the 36 bytes of the user record),
// once it is there.
std::string announced_name(const harness::temp_bbs &bbs)
{
    for (int i = 0; i < 600; ++i) {
        std::string field = bbs.read("JOIN/JOINED3.1").value_or("");
        if (field.size() == 36)
            return field.substr(0, field.find('\0'));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "<no announcement>";
}

TEST(E2eCaller, NamePrompt_EditsAsTyped_CP437InTheRecord)
{
    if (!sh::tmux_pane::available())
        GTEST_SKIP() << "no tmux";
    struct Case {
        const char *what;
        std::vector<std::string> typed; // text, or a key name after '@'
        std::string shown;              // the prompt's line on the screen
        std::string stored;             // CP437
    };
    const std::vector<Case> cases = {
        {"Backspace erases", {"Abc", "@BSpace", "d"}, "What is your name? Abd", "Abd"},
        {"UTF-8 letters",
         {"Zoë Ångström"},
         "What is your name? Zoë Ångström",
         "Zo\x89 \x8fngstr\x94m"},
        {"Backspace over a UTF-8 letter", {"Zoé", "@BSpace", "e"}, "What is your name? Zoe", "Zoe"},
        {"the field holds 36",
         {std::string(40, 'x')},
         "What is your name? " + std::string(36, 'x'),
         std::string(36, 'x')},
    };
    for (const auto &c : cases) {
        harness::temp_bbs bbs;
        bbs.write("bbshost.conf", "[bbs]\nnodes = 3\ndrive = C=.\n");
        bbs.write("PB/TEXT/MENU.ANS", std::string(menu_mark) + "\r\n");
        sh::tmux_pane t("join-e2e-caller");
        t.start("cd " + sh::quoted(bbs.root()) + " && " + JOIN_BIN_DIR +
                "/bbshost session --node 3");
        t.wait_for("What is your name?");
        for (const auto &piece : c.typed) {
            if (piece[0] == '@')
                t.press(piece.substr(1));
            else
                t.type(piece);
        }
        std::string screen = t.wait_for(c.shown);
        size_t at = screen.find("What is your name?");
        std::string line =
            at == std::string::npos ? screen : screen.substr(at, screen.find('\n', at) - at);
        EXPECT_EQ(line, c.shown) << c.what << "\n" << screen;
        t.press("Enter");
        EXPECT_EQ(announced_name(bbs), c.stored) << c.what;
        t.type("g");
        t.wait_for("Good-bye");
    }
}

// joinview waits for any key after its notices; a cursor key is a key.
TEST(E2eCaller, CursorKey_EndsJoinviewsKeyWait)
{
    if (!sh::tmux_pane::available())
        GTEST_SKIP() << "no tmux";
    for (const char *key : {"Up", "F1", "PageDown"}) {
        harness::temp_bbs bbs;
        bbs.write("JOIN/JOINED2.1", harness::name_field("ALICE SMITH"));
        bbs.write("PB/TEXT/MENU.ANS", std::string(menu_mark) + "\r\n");
        sh::tmux_pane t("join-e2e-caller");
        t.start(std::string(JOIN_BIN_DIR) + "/bbshost run --config /dev/null --nodes 4 " +
                "--user BOB --drive C=" + sh::quoted(bbs.root()) +
                " -- joinview 'C:\\JOIN' 0 MENU");
        ASSERT_NE(t.wait_for("To Continue").find("To Continue"), std::string::npos);
        t.press(key);
        std::string screen = t.wait_for(menu_mark);
        EXPECT_NE(screen.find(menu_mark), std::string::npos) << key << "\n" << screen;
    }
}

} // namespace
