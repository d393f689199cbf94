// One node of a live BBS: the caller logs on, reaches the menu again and
// again, sends messages, looks who is on, and says good-bye. The demo plays
// the same sessions with scripted keys.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/session/launch.h"
#include "bbshost/sysop/settings.h"
#include "caller/terminal_channel.h"
#include "host/pc/ansi_screen.h"
#include "node/node_files.h"
#include "node/node_run.h"

namespace bbshost
{

// Fills in the command lines that are still empty (node_session does).
void complete_commands(session_settings &s);

// Host activity texts written into USERDOES.<node> (joinview writes its own).
extern const char activity_logon[];
extern const char activity_menu[];
extern const char activity_send[];
extern const char activity_who[];
extern const char activity_logoff[];

class node_session
{
  public:
    // A node whose caller is at the terminal given (host::caller_terminal
    // of the node run): the session's one channel, which the plug-ins
    // share, so that keys typed ahead reach whoever reads next.
    node_session(node::node_run context, session_settings settings,
                 ::caller::terminal_options terminal);
    // The same with the channel already made (serve's, negotiated); its
    // charset is the node run's.
    node_session(node::node_run context, session_settings settings,
                 std::unique_ptr<::caller::terminal_channel> channel);
    // A node whose screen goes to out_fd and whose keys come from each run's
    // script (the demo, tests).
    node_session(node::node_run context, session_settings settings, int out_fd = 1);

    // The caller's text with the codes of host_printf, translated for the
    // caller's terminal as the plug-ins' text is.
    void say(std::string_view caller_text);
    ::caller::channel &channel() { return *channel_; }

    // Makes the system and join folders where they are missing; says which
    // one this account cannot write ("" when both can be written).
    std::string prepare_folders() const;
    // The node's record and activity, then the log-on event.
    void log_on();
    // The menu: joinview first, every time (it ends with the menu screen);
    // our own short menu when the screen is missing.
    void show_menu(std::optional<std::string> keys = {});
    void send_message(std::optional<std::string> keys = {});
    // Every node from ONLINE.PRO with its activity.
    void whos_online();
    // The log-off event, then the record cleared and the activity removed,
    // only when the event ran to its end (`written` is called then, before
    // the record goes). False when it did not: the log-off is to be redone.
    bool log_off(std::optional<std::string> keys = {}, const std::function<void()> &written = {});

    // True once the caller has hung up: a plug-in found the terminal gone,
    // the session's own input ended, or the terminal was closed.
    bool gone() const { return gone_ || channel_->gone(); }
    void hang_up()
    {
        gone_ = true;
        channel_->hang_up();
    }
    // True once a plug-in other than the log-off event asked the host to
    // log the caller off (menu function 9).
    bool logoff_asked() const { return logoff_asked_; }

    node::node_run &context() { return context_; }
    const session_settings &settings() const { return settings_; }
    // The node's files.
    const node::node_files &files() const { return files_; }
    // The last plug-in run's result, for the demo.
    const launch_result &last_run() const { return last_; }

    node_session(node_session &&) = delete; // the channel's mirror points here

  private:
    void run(const std::vector<std::string> &command, const std::optional<std::string> &keys);
    void activity(const char *text);
    void mirror(std::string_view bytes);
    void show_status(std::string_view doing);
    bool menu_screen_exists() const;

    node::node_run context_;
    session_settings settings_;
    std::unique_ptr<::caller::channel> channel_;
    node::node_files files_;
    bool gone_ = false;
    bool logoff_asked_ = false;
    launch_result last_;
    // The node's local screen, when it has a file: the caller's screen in
    // the rows above the status line.
    pc::text_screen local_;
    pc::ansi_screen local_ansi_{pc::screen_rows - 1};
    std::string doing_;
};

// The address of the peer on a socket ("" when there is none), for where
// the caller is from.
std::string socket_peer(int fd);

// The caller's name as it stands in the user record: up to its NUL.
std::string caller_name(const node::node_run &c);
// Puts name (CP437) into the user record's name field, cut to it, and into
// the alias field too when alias_too.
void set_caller_name(node::node_run &c, std::string_view name, bool alias_too);

} // namespace bbshost
