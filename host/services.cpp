// The host_* services: caller text, keys, input, screens, RIP, delay, menu
// functions and the end of a run.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "caller/line_editor.h"
#include "caller/text.h"
#include "host/run_state.h"
#include "node/dos_path.h"
#include "node/screens.h"
#include "node/shared_file.h"

using host::c_quote;
using host::current;

namespace
{

void trace(std::string text)
{
    auto &state = current();
    if (state.trace.active())
        state.trace.line(std::move(text));
}

void wait_for_enter()
{
    auto &state = current();
    for (;;) {
        int key = state.wait_key();
        if (key == '\r' || key == '\n')
            return;
    }
}

// Caller text out: kept raw in the caller log, sent piece by piece, with the
// host waiting for Enter wherever the text holds 0x09.
void send_caller_text(std::string_view text)
{
    auto &state = current();
    if (state.caller_log)
        std::fwrite(text.data(), 1, text.size(), state.caller_log);
    while (!text.empty()) {
        size_t tab = text.find('\t');
        state.channel().send_text(text.substr(0, tab));
        if (tab == std::string_view::npos)
            break;
        if (state.caller_log)
            std::fflush(state.caller_log);
        wait_for_enter();
        text.remove_prefix(tab + 1);
    }
}

// Sends a screen file; gives its DOS path, or "" when it is missing.
std::string show_screen(const char *name, const char *extension)
{
    auto &state = current();
    std::string dos_name = node::screen_dos_path(state.run, name, extension);
    int fd = node::open_screen(state.drives, dos_name);
    if (fd < 0)
        return "";
    // Sent as it is read, up to DOS's end-of-file mark: a screen of any
    // size costs one buffer, left unfilled so that a small screen touches
    // only the pages it is read into.
    constexpr size_t chunk_size = 64 * 1024;
    auto chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
    for (;;) {
        ssize_t got = ::read(fd, chunk.get(), chunk_size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || state.caller_gone())
            break;
        std::string_view bytes(chunk.get(), static_cast<size_t>(got));
        size_t end = caller::screen_end(bytes);
        state.channel().send_screen(bytes.substr(0, end));
        if (end < bytes.size())
            break;
    }
    ::close(fd);
    return dos_name;
}

std::string shown(const std::string &path)
{
    return path.empty() ? "missing" : c_quote(path);
}

} // namespace

void host_printf(const char *format, ...)
{
    char small[512];
    std::va_list args;
    va_start(args, format);
    int len = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (len < 0)
        return;
    std::string text;
    if (static_cast<size_t>(len) < sizeof small) {
        text.assign(small, len);
    } else {
        text.resize(len + 1);
        va_start(args, format);
        std::vsnprintf(text.data(), text.size(), format, args);
        va_end(args);
        text.resize(len);
    }
    trace("host_printf(" + c_quote(text) + ")");
    send_caller_text(text);
}

int host_poll_key()
{
    auto &state = current();
    int key = state.channel().poll_key();
    if (key < 0) {
        key = 0;
        state.empty_poll();
    } else {
        state.busy_polls = 0;
    }
    trace("host_poll_key() = " + std::to_string(key));
    return key & 0xFF;
}

void host_input(char *buffer, std::int16_t max_length, std::int16_t mode)
{
    auto &state = current();
    caller::line_editor::rules rules;
    rules.max_length = max_length < 0 ? 0 : static_cast<size_t>(max_length);
    rules.digits_only = mode == INPUT_DIGITS;
    caller::line_editor editor(state.channel(), rules);
    while (editor.take(state.wait_key()) == caller::line_editor::step::editing) {
    }
    const std::string &line = editor.line();
    std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\0';
    trace("host_input(" + std::to_string(max_length) + ", " + host::hex(mode & 0xFFFF) +
          ") = " + c_quote(line));
}

int host_ask_yes_no(char default_yes)
{
    auto &state = current();
    state.channel().send_text(default_yes ? "[Y/n] " : "[y/N] ");
    int answer = -1;
    while (answer < 0) {
        int key = state.wait_key();
        if (key == 'y' || key == 'Y')
            answer = 1;
        else if (key == 'n' || key == 'N')
            answer = 0;
        else if (key == '\r' || key == '\n')
            answer = default_yes ? 1 : 0;
    }
    state.channel().send_text(answer ? "Yes" : "No");
    trace("host_ask_yes_no(" + std::to_string(static_cast<unsigned char>(default_yes)) +
          ") = " + std::to_string(answer));
    return answer;
}

void host_show_file(const char *screen_name, const char *data)
{
    bool ansi = current().channel().ansi();
    std::string path = show_screen(screen_name, ansi ? ".ANS" : ".ASC");
    trace("host_show_file(" + c_quote(screen_name) + ", " + c_quote(data) + ") = " + shown(path));
}

int host_rip_active()
{
    int active = current().run.rip ? 1 : 0;
    trace("host_rip_active() = " + std::to_string(active));
    return active;
}

void host_rip_begin()
{
    trace("host_rip_begin()");
}

void host_rip_end()
{
    trace("host_rip_end()");
}

void host_rip_switch(char flag)
{
    trace("host_rip_switch(" + std::to_string(static_cast<unsigned char>(flag)) + ")");
}

void host_rip_option(char flag)
{
    trace("host_rip_option(" + std::to_string(static_cast<unsigned char>(flag)) + ")");
}

void host_rip_show_file(const char *screen_name)
{
    std::string path = show_screen(screen_name, ".RIP");
    trace("host_rip_show_file(" + c_quote(screen_name) + ") = " + shown(path));
}

void host_delay(std::int32_t milliseconds)
{
    trace("host_delay(" + std::to_string(milliseconds) + ")");
    // A plug-in holds what it has just drawn, a pop-up box: the sysop
    // following the local screen file sees it while it is held.
    current().save_local_screen();
    current().files.waited();
    if (milliseconds > 0)
        current().clock().sleep(milliseconds);
}

void host_menu_function(std::int16_t function, const char *data)
{
    trace("host_menu_function(" + std::to_string(function) + ", " + c_quote(data) + ")");
    if (function == 9)
        current().result.logoff = true;
}

void host_exit()
{
    trace("host_exit()");
    throw host::exit_request{};
}

// Call 12: our host keeps a status line in the bottom row of the node's
// local screen (the node, the caller, the plug-in running) and redraws it,
// since a pop-up box may just have passed over that screen.
void host_refresh_status(std::int16_t what)
{
    auto &state = current();
    trace("host_refresh_status(" + std::to_string(what) + ")");
    std::string_view name(state.run.user.user_name, sizeof state.run.user.user_name);
    host::draw_status_line(state.pc.screen(), state.run.node, state.run.nodes,
                           name.substr(0, name.find('\0')), state.program);
}

namespace host
{

void draw_status_line(pc::text_screen &screen, int node, int nodes, std::string_view caller,
                      std::string_view doing)
{
    char line[160]; // more than a row; the row takes the first 80
    std::snprintf(line, sizeof line, " Node %d of %d \xb3 %-36.36s \xb3 %.36s", node, nodes,
                  std::string(caller).c_str(), std::string(doing).c_str());
    auto &row = screen.cells[pc::screen_rows - 1];
    size_t len = std::strlen(line);
    for (int x = 0; x < pc::screen_columns; ++x) {
        row[x].character = x < static_cast<int>(len) ? static_cast<std::uint8_t>(line[x]) : ' ';
        row[x].attribute = 0x70;
    }
}

} // namespace host
