// End to end in a real terminal: joinview through bbshost run in a tmux
// pane, read off the screen as the caller sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testkit/harness.h"
#include "testkit/shell.h"
#include "testkit/tmux.h"

namespace
{

using sh::output_of;

// Fixes the pane's name, so that a test can write plain `terminal t;`. available() is inherited
// and called on the type, before any pane is made.
struct terminal : sh::tmux_pane {
    terminal() : sh::tmux_pane("join-e2e") {}
};

// Splits at newlines, and a final newline adds no empty entry: "a\nb\n" gives two lines. Blanks at
// the end of a line are kept.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Compares whole lines, so stray text before or after the expected words on the same line makes
// the check fail.
bool has_line(const std::string &screen, const std::string &line)
{
    for (auto &l : lines_of(screen))
        if (l == line)
            return true;
    return false;
}

// Looks for a whole blank-separated word, not a substring: stty prints a setting that is off with
// a leading dash, and "-echo" must not pass for "echo". A word with a semicolon right behind it
// counts too.
bool has_word(const std::string &text, const std::string &word)
{
    std::istringstream in(text);
    for (std::string w; in >> w;)
        if (w == word || w == word + ";")
            return true;
    return false;
}

// Takes the glyph as a string because a box-drawing character is several bytes in UTF-8, which
// std::string(n, c) cannot repeat.
std::string repeat(const std::string &glyph, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += glyph;
    return out;
}

// The BBS with our own screens and joinview's command line for node 1.
std::string joinview_command(const harness::temp_bbs &bbs, const std::string &after = "")
{
    // copy_file throws when the target is already there, so call this once per BBS folder.
    for (const char *screen : {"MENU.ANS", "MENU.ASC", "MENU.RIP"})
        std::filesystem::copy_file(std::string(JOIN_SOURCE_DIR) + "/screens/" + screen,
                                   bbs.native(std::string("PB/TEXT/") + screen));
    // `after` goes straight in front of stty, so it has to end with its own "; ". stty reports on
    // the terminal it reads from, so its output can go to a file, and the sleep keeps the pane
    // open while the test reads the screen.
    return std::string(JOIN_BIN_DIR) + "/bbshost run --config /dev/null --nodes 4 --user BOB " +
           "--drive C=" + sh::quoted(bbs.root()) + " -- joinview 'C:\\JOIN' 0 MENU MENU; " + after +
           "stty -a > " + sh::quoted(bbs.native("stty.txt")) + "; sleep 60";
}

TEST(E2eTerminal, JoinviewShowsNotice_ThenMenu_TerminalUsableAfter)
{
    if (!terminal::available())
        GTEST_SKIP() << "no tmux";
    harness::temp_bbs bbs;
    bbs.write("JOIN/JOINED2.1", harness::name_field("ALICE SMITH"));
    terminal t;
    t.start(joinview_command(bbs));

    std::string notice = t.wait_for("To Continue");
    std::vector<std::string> lines = lines_of(notice);
    // Has to stop the test on failure: lines[1] to lines[3] are read next.
    ASSERT_GE(lines.size(), 6u) << notice;
    EXPECT_EQ(lines[1], "╔" + repeat("═", 77) + "╗") << notice;
    // rfind with position 0 tests for a prefix, so the rest of the title row is left open.
    EXPECT_EQ(lines[2].rfind("║    Tidings V2.10", 0), 0u) << notice;
    EXPECT_EQ(lines[3], "╚" + repeat("═", 77) + "╝") << notice;
    EXPECT_TRUE(has_line(notice, "    ALICE SMITH          : Joined You On This Bbs On Node :  02"))
        << notice;
    EXPECT_TRUE(has_line(notice, "    Press <ENTER> To Continue")) << notice;

    t.press("Enter");
    std::string menu = t.wait_for("Your choice:");
    EXPECT_TRUE(has_line(menu, "║  [S] Send a message to another node          ║")) << menu;
    EXPECT_EQ(menu.find("ALICE SMITH"), std::string::npos) << menu; // cleared before the menu
    EXPECT_FALSE(bbs.exists("JOIN/JOINED2.1"));

    std::string stty;
    // Polls for up to 30 s (600 times 50 ms). The shell creates the file before stty has written
    // to it, so the loop waits for content and not just for the file.
    for (int i = 0; i < 600 && stty.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stty = bbs.read("stty.txt").value_or("");
    }
    // These four are what a program switches off for raw key input and output. Left off, the shell
    // would not show typing, edit lines, take Enter as a newline or return the cursor at a line's
    // end.
    EXPECT_TRUE(has_word(stty, "echo")) << stty;
    EXPECT_TRUE(has_word(stty, "icanon")) << stty;
    EXPECT_TRUE(has_word(stty, "icrnl")) << stty;
    EXPECT_TRUE(has_word(stty, "opost")) << stty;
}

// Gives "" when nothing arrives within 30 s, and the callers' has_word checks then fail.
std::string stty_after(const harness::temp_bbs &bbs)
{
    std::string stty;
    for (int i = 0; i < 600 && stty.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stty = bbs.read("stty.txt").value_or("");
    }
    return stty;
}

// Ctrl-C while the plug-in waits ends the run; the terminal comes back
// before the shell goes on.
TEST(E2eTerminal, CtrlC_GivesTheTerminalBack)
{
    if (!terminal::available())
        GTEST_SKIP() << "no tmux";
    harness::temp_bbs bbs;
    bbs.write("JOIN/JOINED2.1", harness::name_field("ALICE SMITH"));
    terminal t;
    // The echo must come directly after bbshost, since $? would hold stty's result once stty has
    // run.
    t.start(joinview_command(bbs, "echo exit=$?; "));
    t.wait_for("To Continue");
    t.press("C-c");
    std::string screen = t.wait_for("exit=");
    EXPECT_NE(screen.find("exit=1"), std::string::npos) << screen;
    std::string stty = stty_after(bbs);
    EXPECT_TRUE(has_word(stty, "echo")) << stty;
    EXPECT_TRUE(has_word(stty, "icanon")) << stty;
}

// Ctrl-C at a prompt in colour: what follows starts on a line of its own,
// in the terminal's own colour.
TEST(E2eTerminal, CtrlC_AtAColouredPrompt_ResetsTheColour)
{
    if (!terminal::available())
        GTEST_SKIP() << "no tmux";
    harness::temp_bbs bbs;
    terminal t;
    t.start(std::string(JOIN_BIN_DIR) + "/bbshost run --config /dev/null --nodes 2 --drive C=" +
            sh::quoted(bbs.root()) + " -- joinsend 'C:\\JOIN'; echo exit=$?; sleep 60");
    t.wait_for("[Y/n]");
    t.press("C-c");
    t.wait_for("exit=");
    // Unlike the text from wait_for, this one is searched for escape sequences, which is where a
    // colour reset can be seen.
    std::string coloured = t.coloured_screen();
    size_t prompt = coloured.find("[Y/n]");
    size_t after = coloured.find("bbshost run:");
    ASSERT_NE(after, std::string::npos) << coloured;
    std::string between = coloured.substr(prompt, after - prompt);
    EXPECT_NE(between.find('\n'), std::string::npos) << between;
    // The first sequence sets the default foreground, the second resets all attributes. Either one
    // ends the prompt's colour.
    EXPECT_TRUE(between.find("\x1b[39m") != std::string::npos ||
                between.find("\x1b[0m") != std::string::npos)
        << between;
}

// A name and a message that hold terminal commands are shown, not obeyed:
// the screen is not cleared and the window title stays.
TEST(E2eTerminal, NameAndMessage_ReachTheTerminalNeutralised)
{
    if (!terminal::available())
        GTEST_SKIP() << "no tmux";
    harness::temp_bbs bbs;
    // ESC [2J is the terminal's command to clear the screen.
    bbs.write("JOIN/JOINED2.1", harness::name_field("X\x1b[2JY"));
    char message[103] = {};
    // The text holds a command that sets the window title to "owned", then cursor home and clear
    // screen. The format fills 36 + 3 + 60 = 99 bytes, and the zeroed rest brings the record to
    // 102.
    std::snprintf(message, sizeof message, "%-36.36s   %-60.60s", "EVE",
                  "\x1b]2;owned\x1b\\ hi \x1b[H\x1b[2J");
    bbs.write("JOIN/IN_MSG3.1", std::string(message, 102));
    terminal t;
    t.start(joinview_command(bbs));
    std::string before = t.title();

    std::string screen = t.wait_for("To Continue");
    // The box is printed before the name and the message, so it would be gone if one of the clear
    // commands had been obeyed.
    EXPECT_NE(screen.find("╔" + repeat("═", 77) + "╗"), std::string::npos) << screen;
    // CP437 has a left arrow at 0x1B, so the ESC byte shows as that glyph and the rest of the
    // command as plain text.
    EXPECT_NE(screen.find("    X←[2JY"), std::string::npos) << screen;
    EXPECT_NE(screen.find("MSG: ←]2;owned←\\ hi ←[H←[2J"), std::string::npos) << screen;
    EXPECT_EQ(t.title(), before);
    // Covers the case where the title had already changed when `before` was read.
    EXPECT_EQ(t.title().find("owned"), std::string::npos);
}

} // namespace
