// A real terminal for end-to-end tests: a tmux server of our own (its own
// socket name, so that tests never meet another tmux or each other), UTF-8
// forced whatever the locale, one pane read back as the caller sees it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testkit/shell.h"

namespace sh
{

class tmux_pane
{
  public:
    explicit tmux_pane(const std::string &name)
        : tmux_("tmux -u -f /dev/null -L " + name + "-" + std::to_string(::getpid()))
    {
    }
    ~tmux_pane() { output_of(tmux_ + " kill-server 2>/dev/null"); }
    tmux_pane(const tmux_pane &) = delete;
    tmux_pane &operator=(const tmux_pane &) = delete;

    static bool available() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

    // command in a pane of 100 x 30; the pane stays when it ends.
    void start(const std::string &command)
    {
        output_of(tmux_ + " new-session -d -x 100 -y 30 " + quoted(command + "; sleep 120"));
    }
    std::string screen() { return output_of(tmux_ + " capture-pane -p"); }
    // With the colours, as escape sequences.
    std::string coloured_screen() { return output_of(tmux_ + " capture-pane -e -p"); }
    std::string title() { return output_of(tmux_ + " display-message -p '#{pane_title}'"); }
    // A key by its tmux name (Enter, BSpace, Up, F1).
    void press(const std::string &key) { output_of(tmux_ + " send-keys " + key); }
    // Text typed as it is (UTF-8).
    void type(const std::string &text) { output_of(tmux_ + " send-keys -l " + quoted(text)); }

    // The screen once it shows text; what it shows after 30 s otherwise.
    std::string wait_for(const std::string &text)
    {
        std::string s;
        for (int i = 0; i < 600; ++i) {
            s = screen();
            if (s.find(text) != std::string::npos)
                return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return s;
    }

  private:
    std::string tmux_;
};

// Several terminals at once, one window each (a node, a caller), on one
// tmux server of our own. A window stays when its command ends, with
// "EXIT=<code>" on its last line, so that its last screen can be read.
class tmux_windows
{
  public:
    explicit tmux_windows(const std::string &name)
        : tmux_("tmux -u -f /dev/null -L " + name + "-" + std::to_string(::getpid()))
    {
    }
    ~tmux_windows() { output_of(tmux_ + " kill-server 2>/dev/null"); }
    tmux_windows(const tmux_windows &) = delete;
    tmux_windows &operator=(const tmux_windows &) = delete;

    static bool available() { return tmux_pane::available(); }

    // A window of 100 x 32 named name, running command.
    void open(const std::string &name, const std::string &command)
    {
        std::string shell = command + "; echo EXIT=$?; sleep 120";
        output_of(tmux_ +
                  (first_ ? " new-session -d -s e2e -x 100 -y 32 -n " + name
                          : " new-window -d -t e2e -n " + name) +
                  " " + sh::quoted(shell));
        first_ = false;
    }
    void close(const std::string &name) { output_of(tmux_ + " kill-window -t e2e:" + name); }
    std::string screen(const std::string &name)
    {
        return output_of(tmux_ + " capture-pane -p -t e2e:" + name);
    }
    // Text typed as it is (UTF-8), and the Enter key.
    void type(const std::string &name, const std::string &keys)
    {
        output_of(tmux_ + " send-keys -t e2e:" + name + " -l " + sh::quoted(keys));
    }
    void enter(const std::string &name)
    {
        output_of(tmux_ + " send-keys -t e2e:" + name + " Enter");
    }

    // The screen once it shows every text; what it shows after 30 s otherwise.
    std::string wait_for(const std::string &name, const std::vector<std::string> &texts)
    {
        std::string s;
        for (int i = 0; i < 600; ++i) {
            s = screen(name);
            bool all = true;
            for (const auto &t : texts)
                all = all && s.find(t) != std::string::npos;
            if (all)
                return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return s;
    }

  private:
    std::string tmux_;
    bool first_ = true;
};

} // namespace sh
