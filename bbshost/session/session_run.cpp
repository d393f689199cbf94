// bbshost session: one node of a live BBS in the terminal it runs in.
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "bbshost/sysop/node_options.h"
#include "node/online.h"
#include "bbshost/session/recovery.h"
#include "bbshost/session/node_session.h"
#include "bbshost/session/session_run.h"
#include "bbshost/sysop/notes.h"
#include "caller/line_editor.h"
#include "caller/nowhere.h"
#include "caller/wake.h"
#include "bbshost/session/join_watch.h"

namespace bbshost
{

namespace
{

volatile std::sig_atomic_t hang_up_signal = 0;
volatile std::sig_atomic_t interrupt_signal = 0;

void on_hang_up(int)
{
    hang_up_signal = 1;
    ::caller::wake_on_signal();
}

// Ctrl-C at the terminal (raw mode leaves it a signal, so that it ends a
// plug-in that runs): at the session's own prompts it is the key.
void on_interrupt(int)
{
    interrupt_signal = 1;
    ::caller::wake_on_signal();
}

void on_quit(int) {}

// What next_key gives when a join file for the node came meanwhile.
constexpr int notice_came = -2;

// Nothing typed yet: waits for the caller's input, a join file or a signal,
// whichever comes first. True when a join file came.
bool notice_before_key(node_session &s, join_watch &watch)
{
    pollfd p[3] = {{s.channel().input_fd(), POLLIN, 0},
                   {::caller::signal_wake_fd(), POLLIN, 0},
                   {watch.fd(), POLLIN, 0}};
    int ready = ::poll(p, 3, watch.wait_ms());
    if (ready > 0 && p[1].revents)
        ::caller::take_signal_wake();
    return (ready == 0 || p[2].revents) && watch.arrived();
}

// The caller's next key, or -1 when the caller has gone: input ended, the
// terminal hung up, or a signal said so. With a watch, notice_came when a
// join file for the node came first.
int next_key(node_session &s, join_watch *watch = nullptr)
{
    try {
        for (;;) {
            if (hang_up_signal || s.gone())
                return -1;
            if (interrupt_signal) {
                interrupt_signal = 0;
                return 0x03;
            }
            if (watch && !s.channel().wait_for_input(0)) {
                if (notice_before_key(s, *watch))
                    return notice_came;
                continue;
            }
            // Blocks: a signal's wake ends the wait as a key would.
            if (s.channel().wait_for_input(-1)) {
                int key = s.channel().poll_key();
                if (key >= 0)
                    return key;
            }
        }
    } catch (const ::caller::hung_up &) {
        return -1;
    }
}

// The other node a caller of this name is on (names compared without regard
// to case), or 0.
int node_of_name(node_session &s, const std::string &name)
{
    auto folded = [](std::string text) {
        for (char &c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const node::node_run &c = s.context();
    for (const node::online_node &n :
         node::read_online(s.files().online(), c.nodes, [](int) { return std::string(); }))
        if (n.on && n.node != c.node && folded(n.name) == folded(name))
            return n.node;
    return 0;
}

// The caller's choice at the menu: S, W or G (upper case), Enter to see
// the menu (and what waits) again, as when a notice comes, -1 when gone. Enters typed ahead, a key
// held down, count as one. Any other key means nothing there and is not
// taken as one; Ctrl-C and Ctrl-D say good-bye only at a local terminal,
// never for a remote caller, whose terminal program may send them for other
// reasons.
int menu_choice(node_session &s, bool remote, join_watch &watch)
{
    for (;;) {
        int key = next_key(s, &watch);
        if (key == notice_came)
            return '\r';
        if (key < 0)
            return -1;
        key = std::toupper(key);
        if (key == 'S' || key == 'W' || key == 'G')
            return key;
        if (!remote && (key == 0x03 || key == 0x04))
            return 'G';
        if (key != '\r')
            continue;
        try {
            while (s.channel().wait_for_input(0) && !s.gone()) {
                int next = s.channel().poll_key();
                if (next < 0)
                    break;
                if (next != '\r') {
                    s.channel().put_back(std::string(1, static_cast<char>(next)));
                    break;
                }
            }
        } catch (const ::caller::hung_up &) {
        }
        return '\r';
    }
}

// The caller's name, typed at log-on, as CP437 and cut to the name field;
// nothing when the caller left.
std::optional<std::string> ask_name(node_session &s, std::string offered)
{
    using editor = ::caller::line_editor;
    if (!offered.empty() && offered.size() <= node::online_name_size && !node_of_name(s, offered)) {
        s.say("\n\x07   What is your name? \x06" + offered + "\n");
        return offered;
    }
    for (;;) {
        s.say("\n\x07   What is your name? \x06");
        editor::rules rules;
        rules.max_length = node::online_name_size;
        rules.cancel_keys = true;
        editor e(s.channel(), rules);
        editor::step step = editor::step::editing;
        while (step == editor::step::editing) {
            int key = next_key(s);
            if (key < 0)
                return std::nullopt;
            step = e.take(key);
        }
        if (step == editor::step::cancelled)
            return std::nullopt;
        std::string name = e.line();
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        size_t first = name.find_first_not_of(' ');
        if (first == std::string::npos)
            continue;
        name = name.substr(first);
        s.say("\n");
        // Two callers of one name would take each other's messages.
        if (int other = node_of_name(s, name)) {
            s.say("\x05   " + name + " is on node " + std::to_string(other) +
                  " already; give another name.\x07\n");
            continue;
        }
        return name;
    }
}

} // namespace

session_start read_session_start(const std::vector<std::string> &args, verb v)
{
    node_options o = parse_options(args, 2, v);
    node::node_run &c = o.context;
    session_start start;
    complete_node_options(o);
    check_join_dir(o);
    start.settings = configured_session(o);
    if (c.socket_fd >= 0 && c.peer.empty())
        c.peer = socket_peer(c.socket_fd);
    start.ask_name = !o.user_set && !o.door;
    start.alias_set = o.alias_set;
    start.options = std::move(o);
    return start;
}

int run_session(session_start start, const session_event &event)
{
    node::node_run &c = start.options.context;
    session_settings &settings = start.settings;
    c.local_screen_path = node::local_screen_file(c.local_screen_path, c.node);
    // The session's one channel: raw mode on the terminal from here on.
    node_session s = start.channel ? node_session(c, settings, std::move(start.channel))
                                   : node_session(c, settings, host::caller_terminal(c));

    ::caller::make_signal_wake();
    struct sigaction sa {
    };
    sa.sa_handler = on_hang_up;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGHUP, SIGTERM})
        ::sigaction(sig, &sa, nullptr);
    // ^C and ^\ end the plug-in that runs; the caller stays on.
    sa.sa_handler = on_interrupt;
    ::sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_quit;
    ::sigaction(SIGQUIT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // A session that can write no record and no join file would fail
    // silently all through: the sysop hears of it before the caller comes.
    if (std::string why = s.prepare_folders(); !why.empty()) {
        note(why);
        return 1;
    }
    if (start.ask_name) {
        s.say("\x0c\n\x03   Welcome to node \x01" + std::to_string(c.node) + "\n");
        auto name = ask_name(s, start.offered_name);
        if (!name) {
            s.say("\x07\n"); // the shell's prompt on a line of its own, in its colour
            return 0;
        }
        set_caller_name(s.context(), *name, !start.alias_set);
    }

    s.log_on();
    if (event)
        event("log-on", s.context());
    bool bye = false;
    // Another machine found this node's lease run out (this one was cut off
    // or suspended) and has logged the caller off already: the node is no
    // longer ours to log off, nor its record ours to clear.
    auto taken_over = [&] { return start.node && start.node->lost(); };
    bool remote = c.socket_fd >= 0;
    join_watch watch(s.files().folder(settings.join_dir), c.node);
    while (!bye && !s.gone() && !hang_up_signal && !taken_over()) {
        watch.seen(); // joinview shows what is there
        s.show_menu();
        if (s.gone() || hang_up_signal || s.logoff_asked())
            break;
        switch (menu_choice(s, remote, watch)) {
        case -1:
            s.hang_up();
            break;
        case 'S':
            s.send_message();
            break;
        case 'W':
            s.whos_online();
            s.say("\n\x07   Press a key for the menu ");
            if (next_key(s) < 0)
                s.hang_up();
            break;
        case 'G':
            bye = true;
            break;
        }
        bye = bye || s.logoff_asked();
    }

    if (taken_over()) {
        sysop_note(start.options, "taken over as stale by another machine, which logged its "
                                  "caller off");
        s.say("\x0c\n\x05   This node lost its place on the BBS; you were logged off.\x07\n\n");
        return 1;
    }
    if (s.gone() || hang_up_signal) {
        sysop_note(start.options, hang_up_signal ? "a hang-up signal: logging the caller off"
                                                 : "the caller hung up");
        s.hang_up(); // the terminal given back as it was, if it is still there
        // What the plug-ins print and read from now on goes nowhere, so
        // that the log-off event still does its work.
        ::caller::to_nowhere({0, 1});
    }
    s.log_off();
    if (event)
        event("log-off", s.context());
    if (!s.gone()) {
        s.say("\x0c\n\x03   Good-bye, \x06" + caller_name(s.context()) +
              "\x03. Thanks for calling!\x07\n\n");
    }
    return 0;
}

} // namespace bbshost
