#include "bbshost/session/node_session.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bbshost/sysop/notes.h"
#include "bbshost/sysop/shown.h"
#include "node/file_fence.h"
#include "node/online.h"
#include "node/screens.h"
#include "node/shared_file.h"

namespace fs = std::filesystem;

namespace bbshost
{

const char activity_logon[] = "Logging on";
const char activity_menu[] = "At the main menu";
const char activity_send[] = "Sending a message";
const char activity_who[] = "Looking who is on";
const char activity_logoff[] = "Logging off";

namespace
{

// Shown after joinview when the menu screen is not in the text folder, so
// that a caller on a bare BBS still knows the keys.
const char fallback_menu[] = "\x03   [\x01S\x03]\x07 Send a message to another node\n"
                             "\x03   [\x01W\x03]\x07 Who is on-line\n"
                             "\x03   [\x01G\x03]\x07 Good-bye\n\n"
                             "\x07   Your choice: ";

} // namespace

void complete_commands(session_settings &s)
{
    if (s.logon.empty())
        s.logon = {"joinon", s.join_dir};
    if (s.logoff.empty())
        s.logoff = {"joinoff", s.join_dir};
    if (s.view.empty()) {
        s.view = {"joinview", s.join_dir, s.pause, s.menu};
        if (!s.rip_menu.empty())
            s.view.push_back(s.rip_menu);
    }
    if (s.send.empty())
        s.send = {"joinsend", s.join_dir};
}

std::string socket_peer(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return "";
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<sockaddr *>(&address), length, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) != 0)
        return "";
    return host;
}

std::string caller_name(const node::node_run &c)
{
    std::string_view field(c.user.user_name, sizeof c.user.user_name);
    return std::string(field.substr(0, field.find('\0')));
}

void set_caller_name(node::node_run &c, std::string_view name, bool alias_too)
{
    std::memset(c.user.user_name, 0, sizeof c.user.user_name);
    std::memcpy(c.user.user_name, name.data(), std::min(name.size(), sizeof c.user.user_name));
    if (alias_too)
        std::memcpy(c.user.user_alt_name, c.user.user_name, sizeof c.user.user_alt_name);
}

node_session::node_session(node::node_run context, session_settings settings, int out_fd)
    : node_session(std::move(context), std::move(settings), [&] {
          ::caller::terminal_options t;
          t.in_fd = -1;
          t.out_fd = out_fd;
          t.ansi = context.ansi;
          t.telnet = context.telnet;
          return t;
      }())
{
}

node_session::node_session(node::node_run context, session_settings settings,
                           ::caller::terminal_options terminal)
    : node_session(std::move(context), std::move(settings),
                   std::make_unique<::caller::terminal_channel>(std::move(terminal)))
{
}

node_session::node_session(node::node_run context, session_settings settings,
                           std::unique_ptr<::caller::terminal_channel> channel)
    : context_(std::move(context)), settings_(std::move(settings)), files_(context_)
{
    channel->set_utf8(context_.charset != "cp437");
    if (!context_.local_screen_path.empty()) {
        local_ansi_.set_utf8(channel->utf8());
        channel->mirror_to([this](std::string_view bytes) { mirror(bytes); });
    }
    channel_ = std::move(channel);
    complete_commands(settings_);
    if (!context_.local_screen_path.empty()) { // nobody logged on yet
        host::draw_status_line(local_, context_.node, context_.nodes, "", activity_logon);
        pc::save_screen(local_, context_.local_screen_path);
    }
}

// While a plug-in runs here, its PC's screen is the node's: the run keeps
// it in the file. Between runs the session does.
void node_session::mirror(std::string_view bytes)
{
    if (pc::text_screen *running = host::running_screen()) {
        local_ansi_.feed(*running, bytes);
        return;
    }
    local_ansi_.feed(local_, bytes);
    pc::save_screen(local_, context_.local_screen_path);
}

void node_session::show_status(std::string_view doing)
{
    if (context_.local_screen_path.empty())
        return;
    doing_ = doing;
    host::draw_status_line(local_, context_.node, context_.nodes, caller_name(context_), doing);
    pc::save_screen(local_, context_.local_screen_path);
}

void node_session::say(std::string_view caller_text)
{
    if (!gone())
        channel_->send_text(caller_text);
}

void node_session::activity(const char *text)
{
    if (!node::file_fence_holds())
        return;
    node::write_activity(files_.activity(context_.node), text);
    show_status(text);
}

void node_session::run(const std::vector<std::string> &command,
                       const std::optional<std::string> &keys)
{
    last_ = {};
    if (command.empty())
        return;
    node::node_run c = context_;
    c.input = keys;
    std::fflush(stdout);
    last_ = launch_plugin(c, command, keys ? nullptr : channel_.get());
    // The run kept the screen in the file, its pop-ups and status line on it.
    if (!context_.local_screen_path.empty()) {
        pc::load_screen(local_, context_.local_screen_path);
        show_status(doing_);
    }
    // What the run took (a listing of a big join folder, say) goes back to
    // the system: a call that waits at the menu for an hour keeps none of it.
    ::malloc_trim(0);
    if (!last_.error.empty())
        note(last_.error);
    if (last_.hung_up)
        hang_up();
    if (last_.logoff && &command != &settings_.logoff)
        logoff_asked_ = true;
}

std::string node_session::prepare_folders() const
{
    // A BBS folder made by hand may lack the system or join folder yet.
    const std::pair<const char *, std::string> folders[] = {{"system folder", context_.system_dir},
                                                            {"join folder", settings_.join_dir}};
    for (const auto &[what, dos_dir] : folders) {
        std::string dir = files_.folder(dos_dir);
        if (dir.empty())
            continue;
        std::error_code ignored;
        fs::create_directories(dir, ignored);
        node::sweep_private_files(dir); // what crashed runs left
        if (::access(dir.c_str(), W_OK | X_OK) != 0)
            return std::string("cannot write the ") + what + " " + dos_dir + " (" + dir +
                   "): " + std::strerror(errno);
    }
    return "";
}

void node_session::log_on()
{
    // Where a remote caller is from is the sysop's to know (the log, status),
    // not every other caller's: the list says only how they came.
    std::string info = !settings_.info.empty()  ? settings_.info
                       : !context_.peer.empty() ? "Telnet"
                                                : "Local";
    if (!node::file_fence_holds())
        return; // the node is another caller's now
    if (!node::write_online_record(files_.online(), context_.node, context_.nodes,
                                   caller_name(context_), info))
        note("cannot write " + files_.online());
    activity(activity_logon);
    run(settings_.logon, std::nullopt);
}

bool node_session::menu_screen_exists() const
{
    int fd =
        node::open_screen(files_.drives(), node::screen_dos_path(context_, settings_.menu,
                                                                 context_.ansi ? ".ANS" : ".ASC"));
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

void node_session::show_menu(std::optional<std::string> keys)
{
    activity(activity_menu);
    run(settings_.view, keys);
    // joinview leaves what it showed as the activity; the caller is back
    // at the menu now.
    activity(activity_menu);
    if (!gone_ && !menu_screen_exists())
        say(fallback_menu);
}

void node_session::send_message(std::optional<std::string> keys)
{
    activity(activity_send);
    run(settings_.send, keys);
}

void node_session::whos_online()
{
    activity(activity_who);
    auto nodes = node::read_online(files_.online(), context_.nodes,
                                   [this](int n) { return files_.activity(n); });
    say("\x0c\n\x03   Who is on-line\n\n"
        "\x07   Node  Caller                     From              Doing\n");
    for (const node::online_node &n : nodes) {
        char line[200];
        if (n.on)
            std::snprintf(line, sizeof line, "\x01   %02d    \x06%-26s \x02%-17s \x07%s\n", n.node,
                          shown(n.name, shown_to::dotted, 99).c_str(),
                          shown(n.info, shown_to::dotted, 99).c_str(),
                          shown(n.activity, shown_to::dotted, 99).c_str());
        else
            std::snprintf(line, sizeof line, "\x01   %02d    \x04Waiting for a call\n", n.node);
        say(line);
    }
}

bool node_session::log_off(std::optional<std::string> keys, const std::function<void()> &written)
{
    activity(activity_logoff);
    run(settings_.logoff, keys);
    if (!settings_.logoff.empty() && (!last_.started || last_.interrupted || !last_.error.empty()))
        return false;
    if (written)
        written();
    if (!node::file_fence_holds())
        return false;
    node::clear_online_record(files_.online(), context_.node, context_.nodes);
    ::unlink(files_.activity(context_.node).c_str());
    if (!context_.local_screen_path.empty()) { // the caller is gone from the node
        host::draw_status_line(local_, context_.node, context_.nodes, "", "Waiting for a call");
        pc::save_screen(local_, context_.local_screen_path);
    }
    return true;
}

} // namespace bbshost
