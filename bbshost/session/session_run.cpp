// bbshost session: one node of a live BBS in the terminal it runs in.
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "bbshost/session/join_watch.h"
#include "bbshost/session/node_session.h"
#include "bbshost/session/recovery.h"
#include "bbshost/session/session_run.h"
#include "bbshost/sysop/node_options.h"
#include "bbshost/sysop/notes.h"
#include "caller/line_editor.h"
#include "caller/nowhere.h"
#include "caller/wake.h"
#include "node/file_fence.h"
#include "node/online.h"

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
// terminal hung up, or a signal said so. 0 when the node was lost to
// another caller meanwhile, so that the caller hears of it without a key.
// With a watch, notice_came when a join file for the node came first.
int next_key(node_session &s, join_watch *watch = nullptr)
{
    try {
        for (;;) {
            if (hang_up_signal || s.gone())
                return -1;
            if (!node::file_fence_holds())
                return 0;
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
// the menu (and what waits) again, as when a notice comes, -1 when gone.
// Enters typed ahead, a key held down, count as one. Any other key means nothing there and is not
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
        if (key == 0 && !node::file_fence_holds())
            return 0; // the node is lost: whoever called looks at that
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
            if (key <= 0)
                return std::nullopt; // gone, or the node lost before the log-on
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

    // Before each file of the node's is touched: still the node's holder.
    node::file_fence fence([&] { return !start.node || start.node->still_ours(); });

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

    // What a log-off of this caller needs, in the lock before the log-on,
    // so that whoever finds the node stale logs the caller off as we would.
    node::lock_details details;
    details.name = caller_name(s.context());
    std::string_view alias(s.context().user.user_alt_name, sizeof s.context().user.user_alt_name);
    details.alias = std::string(alias.substr(0, alias.find('\0')));
    details.logoff = s.settings().logoff;
    details.state = node::caller_state::on;
    auto log_on = [&] {
        if (start.node)
            start.node->set_details(details);
        s.log_on();
        if (event)
            event("log-on", s.context());
    };
    log_on();
    bool bye = false;
    // Another machine found this node's lease run out (this one was cut off
    // or suspended) and has logged the caller off already: the node is no
    // longer ours to log off, nor its record ours to clear.
    auto taken_over = [&] { return start.node && !start.node->still_ours(); };
    bool remote = c.socket_fd >= 0;
    // The caller logged on again where a node is free: this one, once the
    // other machine has let it go, or (for serve) the lowest free one.
    bool no_node = false;
    auto take_back = [&] {
        sysop_note(start.options, lost_place(*start.node, lease_seconds(start.options)));
        start.node.reset();
        std::string why;
        node::node_run &run = start.options.context;
        start.node = start.any_node ? start_lowest_node(start.options, settings, why)
                                    : start_node(start.options, settings, why);
        if (!start.node) {
            note("no node to log the caller on again: " + why);
            no_node = true;
            return false;
        }
        s.context().node = run.node;
        s.say("\x0c\n\x05   This node lost its place on the BBS; you are logged on again at node " +
              std::to_string(run.node) + ".\x07\n");
        log_on();
        return true;
    };
    for (;;) {
        // The node's join files, for notices that come while the caller
        // waits at the menu (again for the node taken back).
        join_watch watch(s.files().folder(settings.join_dir), s.context().node);
        while (!bye && !s.gone() && !hang_up_signal && !taken_over()) {
            watch.seen(); // joinview shows what is there
            s.show_menu();
            if (s.gone() || hang_up_signal || s.logoff_asked() || taken_over())
                break;
            int key = menu_choice(s, remote, watch);
            if (taken_over())
                break; // the key is for the menu shown next, not for this node's
            switch (key) {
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
        if (bye || s.gone() || hang_up_signal || !taken_over() || !take_back())
            break;
    }

    auto lost_its_place = [&] {
        if (start.node)
            sysop_note(start.options, lost_place(*start.node, lease_seconds(start.options)));
        s.say("\x0c\n\x05   This node lost its place on the BBS; you were logged off.\x07\n\n");
        return 1;
    };
    if (no_node)
        return lost_its_place();
    if (taken_over())
        return lost_its_place();
    if (s.gone() || hang_up_signal) {
        sysop_note(start.options, hang_up_signal ? "a hang-up signal: logging the caller off"
                                                 : "the caller hung up");
        s.hang_up(); // the terminal given back as it was, if it is still there
        // What the plug-ins print and read from now on goes nowhere, so
        // that the log-off event still does its work.
        ::caller::to_nowhere({0, 1});
    }
    // The log-off is whole or redone: a signal now waits until it is done,
    // and one cut short anyhow leaves the lock saying so, for whoever looks
    // next to finish.
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&ending, sig);
    ::sigprocmask(SIG_BLOCK, &ending, &before);
    auto mark = [&](node::caller_state state) {
        details.state = state;
        if (start.node)
            start.node->set_details(details);
    };
    mark(node::caller_state::logging_off);
    bool whole = s.log_off({}, [&] { mark(node::caller_state::logged_off); });
    if (!whole && taken_over()) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return lost_its_place();
    }
    if (!whole && start.node) {
        sysop_note(start.options, "the log-off did not run to its end; the next to look (a node "
                                  "starting, bbshost status) finishes it");
        start.node->abandon();
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (event)
        event("log-off", s.context());
    if (!s.gone()) {
        s.say("\x0c\n\x03   Good-bye, \x06" + caller_name(s.context()) +
              "\x03. Thanks for calling!\x07\n\n");
    }
    return 0;
}

} // namespace bbshost
