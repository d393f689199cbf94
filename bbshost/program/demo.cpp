// bbshost demo: builds a BBS of five nodes in a fresh folder and plays the
// two roads of the join plug-ins across three of them: a log-on notice, a
// message, a log-off notice. Every key is scripted; only --step waits for
// the person watching.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <unistd.h>

#include "bbshost/program/demo_screen.h"
#include "bbshost/program/verbs.h"
#include "bbshost/session/launch.h"
#include "bbshost/session/node_session.h"
#include "bbshost/sysop/node_options.h"
#include "bbshost/sysop/notes.h"
#include "bbshost/sysop/shown.h"
#include "bbshost/sysop/sysop_file.h"
#include "caller/nowhere.h"

namespace fs = std::filesystem;

namespace bbshost
{

namespace
{

// Goes into the nodes line of bbshost.conf and into each caller's node_run, so the two agree. The
// nodes that play() uses, 2, 3 and 5, must stay within it.
constexpr int demo_nodes = 5;
const char demo_message[] = "Hi Bob, coffee at the usual place at eight?";
// Enough Enters for every wait joinview may make in one run.
const char enters[] = "\r\r\r\r\r\r\r\r";

// What the plug-ins and the session print for one step, kept in a file
// while the step runs; the terminal is out of their reach meanwhile.
class capture
{
  public:
    // Swaps descriptors 0 and 1 themselves, not just the stdio streams, so programs started
    // meanwhile inherit the change.
    capture()
    {
        // Text still buffered here belongs to the terminal; unflushed, it would come out in the
        // capture file.
        std::fflush(stdout);
        char name[] = "/tmp/bbshost-demo-XXXXXX";
        file_ = ::mkstemp(name);
        // The open descriptor keeps the file usable without its name, so nothing is left behind in
        // /tmp.
        if (file_ >= 0)
            ::unlink(name);
        // Both are duplicated before the originals are replaced; finish() has no other way back to
        // the terminal.
        saved_out_ = ::dup(1);
        saved_in_ = ::dup(0);
        if (file_ >= 0)
            ::dup2(file_, 1);
        caller::to_nowhere({0});
    }
    ~capture()
    {
        // Restores the terminal even when the step leaves by an exception; after an earlier
        // finish() there is nothing left to restore.
        finish();
        if (file_ >= 0)
            ::close(file_);
    }
    // A copy would restore and close the same descriptors a second time.
    capture(const capture &) = delete;
    capture &operator=(const capture &) = delete;

    // Gives the terminal back and returns what the step printed. It may be called again:
    // saved_out_ is then -1, so restoring is skipped and the bytes are read anew.
    std::string finish()
    {
        if (saved_out_ >= 0) {
            // Flushed while descriptor 1 is still the file, or the last buffered text of the step
            // would land on the terminal.
            std::fflush(stdout);
            ::dup2(saved_out_, 1);
            ::dup2(saved_in_, 0);
            ::close(saved_out_);
            ::close(saved_in_);
            saved_out_ = saved_in_ = -1;
        }
        std::string bytes;
        if (file_ < 0)
            return bytes;
        char buffer[4096];
        ssize_t n;
        // The writes left the file position at the end, so the reading keeps an offset of its own,
        // starting at 0.
        off_t at = 0;
        while ((n = ::pread(file_, buffer, sizeof buffer, at)) > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
            at += n;
        }
        return bytes;
    }

  private:
    int file_ = -1, saved_out_ = -1, saved_in_ = -1;
};

// One person in the story. The screen lives on between steps, so at() feeds it just the new bytes
// on top of what it already shows.
struct caller {
    int node;
    std::string name;
    std::unique_ptr<node_session> session;
    caller_screen screen;
};

// build() comes before play(): the sessions made by add() map drive C to the folder tree that
// build() lays out.
class demo
{
  public:
    demo(std::string root, bool step, bool colour)
        : root_(std::move(root)), step_(step), colour_(colour)
    {
    }

    bool build();
    int play();

  private:
    caller &add(int node, const std::string &name, const std::string &from);
    // Runs what a step does at one node and prints the screens its caller saw.
    template <class F> bool at(caller &c, const std::string &what, F action);
    void header(int number, const std::string &title);
    void join_folder();

    std::string root_;
    bool step_, colour_;
    // play() holds references to callers while it adds more. Inserting into a std::map leaves them
    // valid; a vector could move its elements.
    std::map<int, caller> callers_;
    // Screens printed so far, whichever node they came from, kept as they were before
    // strip_escapes.
    std::set<std::string> shown_;
    session_settings settings_;
    // Set by at() and not reset, so one bad step makes play() return 1 even when later steps
    // succeed.
    bool failed_ = false;
};

// The screens of our own BBS: installed with the program, else from the
// source tree it was built from.
fs::path screens_folder()
{
    fs::path here = program_dir();
    for (const fs::path &p : {here / JOIN_SCREENS_FROM_BIN, fs::path(JOIN_SCREENS_DIR)})
        if (fs::is_directory(p))
            return p;
    // An empty path tells build() to go on without copying any screens.
    return {};
}

// Lays out root_ to serve as drive C, so PB/TEXT is reached as C:\PB\TEXT and JOIN as C:\JOIN. A
// folder that cannot be made ends the demo; a missing screens folder does not.
bool demo::build()
{
    std::error_code ec;
    for (const char *dir : {"PB/TEXT", "JOIN"})
        if (fs::create_directories(fs::path(root_) / dir, ec); ec) {
            complain("bbshost demo", "cannot make " + root_ + "/" + dir + ": " + ec.message());
            return false;
        }
    if (fs::path screens = screens_folder(); !screens.empty())
        for (const auto &entry : fs::directory_iterator(screens, ec))
            if (entry.is_regular_file())
                fs::copy_file(entry.path(), fs::path(root_) / "PB/TEXT" / entry.path().filename(),
                              fs::copy_options::overwrite_existing, ec);
    // This is for nodes the user starts later, with a pause of 3 where the demo itself uses 0.
    // bbshost.conf is looked for in the current folder, which is why the closing text puts a cd
    // before each command.
    if (std::FILE *f = std::fopen((fs::path(root_) / "bbshost.conf").c_str(), "w")) {
        std::fprintf(f,
                     "; Made by bbshost demo. Start a node here with\n"
                     ";   bbshost session --node 2 --user Anna\n"
                     "[bbs]\nnodes = %d\nsystem-dir = C:\\PB\\\ndrive = C=.\n\n"
                     "[session]\njoin-dir = C:\\JOIN\\\npause = 3\nmenu = MENU\nrip-menu = MENU\n",
                     demo_nodes);
        std::fclose(f);
    }
    settings_.pause = "0"; // joinview waits for a key, and the script gives it
    return true;
}

caller &demo::add(int node, const std::string &name, const std::string &from)
{
    node::node_run c;
    c.node = static_cast<std::int16_t>(node);
    c.nodes = demo_nodes;
    c.drives.emplace_back('C', root_);
    set_caller_name(c, name, true);
    // Must be set before the session is built from settings_; the next add() overwrites it.
    settings_.info = from;
    // Keyed by node, so a second add() for the same node would replace that caller's session.
    caller &k = callers_[node];
    k.node = node;
    k.name = name;
    k.session = std::make_unique<node_session>(c, settings_);
    return k;
}

// Captures what action prints, checks last_run(), then feeds the bytes to the caller's screen and
// prints the screens that result. False means an error or that the keys ran out; play() then skips
// the folder listing.
template <class F> bool demo::at(caller &c, const std::string &what, F action)
{
    std::string bytes;
    {
        capture out;
        action(*c.session);
        // The terminal has to be back before the code below complains or prints, so the capture
        // ends with this block.
        bytes = out.finish();
    }
    const launch_result &r = c.session->last_run();
    if (!r.error.empty() || c.session->gone()) {
        complain("bbshost demo", "node " + std::to_string(c.node) + ": " +
                                     (r.error.empty() ? "the script of keys ran out" : r.error));
        failed_ = true;
        return false;
    }
    c.screen.feed(bytes);
    std::printf("\n-- node %d, %s: %s ", c.node, c.name.c_str(), what.c_str());
    int used = 13 + static_cast<int>(c.name.size() + what.size());
    for (int i = used; i < 79; ++i)
        std::putchar('-');
    std::putchar('\n');
    auto screens = c.screen.take_screens(true);
    bool any = false;
    for (const std::string &s : screens) {
        // The set is shared between callers: a screen Anna has seen shrinks to one line when Bob
        // gets an identical one.
        if (shown_.count(s)) {
            std::puts("   (the menu screen, as above)");
            continue;
        }
        shown_.insert(s);
        std::string text = colour_ ? s : strip_escapes(s);
        std::fwrite(text.data(), 1, text.size(), stdout);
        any = true;
    }
    if (!any && screens.empty())
        std::puts("   (nothing new on the screen)");
    return true;
}

void demo::header(int number, const std::string &title)
{
    // Step 1 starts at once. End of input counts as Enter, so the demo runs through when there is
    // nobody to press a key.
    if (step_ && number > 1) {
        std::printf("\n[Enter for step %d] ", number);
        std::fflush(stdout);
        int c;
        while ((c = std::getchar()) != EOF && c != '\n') {
        }
    }
    std::string text = "== " + std::to_string(number) + "/6  " + title + " ";
    std::printf("\n\n%s", text.c_str());
    // Fills the line to 79 columns: "== 1/6  Anna Berg logs on at node 2 " has 36 characters, so
    // 43 signs follow.
    for (size_t i = text.size(); i < 79; ++i)
        std::putchar('=');
    std::putchar('\n');
}

void demo::join_folder()
{
    // A set, because a directory iterator gives names in no fixed order and the listings should
    // compare easily from step to step.
    std::set<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(fs::path(root_) / "JOIN", ec))
        names.insert(entry.path().filename().string());
    std::string line = "   join folder now:";
    for (const auto &n : names) {
        // The 1 is the blank before each name. The heading takes 19 columns, so a first name of 59
        // characters still fits and one of 60 starts a new line.
        if (line.size() + n.size() + 1 > 79) {
            std::puts(line.c_str());
            line = "                   ";
        }
        line += " " + n;
    }
    if (names.empty())
        line += " (empty)";
    std::puts(line.c_str());
}

std::string command_text(const std::vector<std::string> &command)
{
    std::string text;
    for (const auto &w : command)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

int demo::play()
{
    // The folder as the user would type it: relative when it is below here.
    std::error_code ec;
    // From /home/a, the folder /home/a/join-demo-x is shown as join-demo-x. /tmp/join-demo-x would
    // come out as ../../tmp/join-demo-x, so the full path is used instead.
    std::string where = fs::relative(root_, fs::current_path(), ec).string();
    if (ec || where.empty() || where.rfind("..", 0) == 0)
        where = root_;
    std::printf("join demo: a BBS of %d nodes in %s\n", demo_nodes, where.c_str());
    caller &carl = add(3, "Carl Jensen", "Tromso");
    caller &bob = add(5, "Bob Smith", "Bergen");
    caller &anna = add(2, "Anna Berg", "Oslo");
    const session_settings &s = anna.session->settings();
    std::printf("the host runs, as configured:\n"
                "   at log-on         %s\n"
                "   before each menu  %s   (pause 0: a key, which the script presses)\n"
                "   menu item S       %s\n"
                "   at good-bye       %s\n",
                command_text(s.logon).c_str(), command_text(s.view).c_str(),
                command_text(s.send).c_str(), command_text(s.logoff).c_str());

    // Already on before the story starts, each at the menu.
    for (caller *c : {&carl, &bob}) {
        capture out;
        c->session->log_on();
        c->session->show_menu(enters);
        // Feeding brings the screen up to date; the screens taken next are dropped and not entered
        // in shown_, so the menu is printed in full when it first turns up in the story.
        c->screen.feed(out.finish());
        c->screen.take_screens(true);
    }
    std::printf("%s is on node %d and %s on node %d, both at the menu.\n", carl.name.c_str(),
                carl.node, bob.name.c_str(), bob.node);

    header(1, anna.name + " logs on at node 2");
    // join_folder() returns nothing, so the comma with true makes it fit after &&. The listing
    // follows only a step that succeeded, while the next steps run either way.
    at(anna, "logs on, joinon runs, then the menu",
       [](node_session &n) {
           n.log_on();
           n.show_menu(enters);
       }) &&
        (join_folder(), true);

    header(2, bob.name + " at node 5 sees the log-on notice");
    at(bob, "back at the menu: joinview shows what waits",
       [](node_session &n) { n.show_menu(enters); }) &&
        (join_folder(), true);

    header(3, anna.name + " sends " + bob.name + " a message");
    std::printf("   keys: S, Y, \"%s\", Enter, 5, Enter\n", demo_message);
    at(anna, "menu item S runs joinsend",
       [](node_session &n) {
           // The S of the printed keys is not in the script, since calling send_message stands for
           // choosing that item. The 5 is Bob's node.
           n.send_message(std::string("y") + demo_message + "\r5\r");
           n.show_menu(enters);
       }) &&
        (join_folder(), true);

    header(4, bob.name + " reads it");
    at(bob, "back at the menu", [](node_session &n) { n.show_menu(enters); }) &&
        (join_folder(), true);

    header(5, anna.name + " logs off");
    at(anna, "good-bye: joinoff runs",
       [](node_session &n) {
           n.log_off(std::string());
           // Said within the same action, after log_off, so the good-bye joins the log-off output
           // in one capture.
           n.say("\x0c\n\x03   Good-bye, \x06" + caller_name(n.context()) +
                 "\x03. Thanks for calling!\n");
       }) &&
        (join_folder(), true);

    header(6, bob.name + " at node 5 sees that she has left");
    at(bob, "back at the menu", [](node_session &n) { n.show_menu(enters); }) &&
        (join_folder(), true);

    // Done outside at(), so what these log-offs print is captured and dropped.
    for (caller *c : {&carl, &bob}) {
        capture out;
        c->session->log_off(std::string());
    }
    std::printf("\n%s and %s have logged off too. The BBS stays in %s:\n"
                "start a node in each of two terminals there, for example\n"
                "   cd %s && %s/bbshost session --node 2 --user Anna\n"
                "   cd %s && %s/bbshost session --node 5 --user Bob\n"
                "or serve it to telnet callers, and call it from another terminal:\n"
                "   cd %s && %s/bbshost serve\n"
                "   telnet 127.0.0.1 2323\n",
                carl.name.c_str(), bob.name.c_str(), where.c_str(), where.c_str(),
                program_dir().c_str(), where.c_str(), program_dir().c_str(), where.c_str(),
                program_dir().c_str());
    return failed_ ? 1 : 0;
}

// A new folder for the BBS: under the current folder, or /tmp when that
// cannot be written.
std::string fresh_folder()
{
    for (std::string base : {fs::current_path().string(), std::string("/tmp")}) {
        std::string pattern = base + "/join-demo-XXXXXX";
        // mkdtemp replaces the six X in pattern itself, so pattern holds the real name on success.
        // When both tries fail, command_demo reports the errno of the one in /tmp.
        if (::mkdtemp(pattern.data()))
            return pattern;
    }
    return {};
}

} // namespace

// Returns 2 for bad arguments or an unsuitable folder, 1 when the BBS cannot be built or a step
// failed, else 0.
int command_demo(const std::vector<std::string> &args)
{
    std::string dir;
    bool step = false;
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--step") {
            step = true;
        } else if (args[i] == "--dir" && i + 1 < args.size()) {
            dir = args[++i];
        } else {
            std::fputs("usage: bbshost demo [--dir DIR] [--step]\n", stderr);
            return 2;
        }
    }
    if (!dir.empty()) {
        // The demo writes a whole BBS: never into one that is there.
        std::error_code ec;
        fs::file_status st = fs::status(dir, ec);
        // A folder that does not exist yet passes, and so does an empty one; a plain file, a
        // folder with entries or one that cannot be read is refused.
        if (fs::exists(st) && (!fs::is_directory(st) || !fs::is_empty(dir, ec) || ec)) {
            complain("bbshost demo", dir + " is " +
                                         (fs::is_directory(st) ? "not empty" : "not a folder") +
                                         ": the demo builds a BBS of its own; give a new or "
                                         "empty folder");
            return 2;
        }
    }
    if (dir.empty()) {
        dir = fresh_folder();
        if (dir.empty()) {
            complain("bbshost demo", std::string("cannot make a folder: ") + std::strerror(errno));
            return 1;
        }
    }
    std::error_code ec;
    // ./new given in /home/a becomes /home/a/new, so the mapped drive does not depend on how the
    // folder was typed.
    dir = fs::absolute(dir, ec).lexically_normal().string();
    // Colours for a terminal only; NO_COLOR, as many programs read it, asks
    // for plain text there too.
    const char *no_color = std::getenv("NO_COLOR");
    // isatty is asked before the first capture, while descriptor 1 is still the user's own output.
    demo d(dir, step, ::isatty(1) && !(no_color && *no_color));
    if (!d.build())
        return 1;
    int code = d.play();
    std::fflush(stdout);
    return code;
}

} // namespace bbshost
