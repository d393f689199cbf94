/*
 * Formats the sysop's notes and routes each one to the log, the system log or stderr. notes_to
 * stores the process-wide choices that note and sysop_note later read through write_note; a note
 * written before that call goes to stderr under the default name. complain uses none of this state
 * and writes straight to stderr, while refuse sets the state itself before it notes the message.
 */
#include "bbshost/sysop/notes.h"

#include <cctype>
#include <ctime>
#include <syslog.h>
#include <unistd.h>

#include "bbshost/sysop/node_options.h"
#include "bbshost/sysop/shown.h"
#include "bbshost/sysop/sysop_file.h"
#include "node/shared_file.h"

namespace bbshost
{

namespace
{

std::string notes_who = "bbshost";
std::string notes_log;
bool notes_door = false;
bool notes_stamped = false;

std::string stamp()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // The 20 characters and their terminator fit. looks_like_sysop_log tests for this same form,
    // so a change of format must be made in both places.
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S ", &local);
    return when;
}

// Each line in one write, so that the lines of several processes do not mix.
void put_line(int fd, const std::string &line)
{
    [[maybe_unused]] ssize_t put = ::write(fd, line.data(), line.size());
}

} // namespace

void notes_to(const std::string &who, const std::string &log_path, bool door, bool stamped)
{
    notes_who = who;
    notes_log = log_path;
    notes_door = door;
    notes_stamped = stamped;
}

void notes_to(const std::string &who, const node_options &o, bool stamped)
{
    notes_to(who, o.log_path, !o.dropfile.empty(), stamped);
}

namespace
{

// One stamped line appended to the log; false when no log is set.
bool to_log(const std::string &line)
{
    if (notes_log.empty())
        return false;
    int fd = node::open_log(notes_log);
    if (fd >= 0) {
        put_line(fd, stamp() + line + "\n");
        ::close(fd);
    }
    return true;
}

// The log's line names the node; the terminal's needs not.
void write_note(const std::string &prefix, const std::string &raw)
{
    std::string text = shown(raw, shown_to::dotted, 400);
    // to_log runs first in the condition, so a log that is set gets the line whether or not this
    // is a door; syslog is for a door with no log.
    if (!to_log(prefix + text) && notes_door) {
        ::openlog("bbshost", LOG_PID, LOG_USER);
        ::syslog(LOG_NOTICE, "%s%s", prefix.c_str(), text.c_str());
        ::closelog();
    }
    if (!notes_door)
        put_line(2, (notes_stamped ? stamp() + prefix : notes_who + ": ") + text + "\n");
}

} // namespace

void note(const std::string &text)
{
    write_note("", text);
}

void log_note(const std::string &text)
{
    to_log(shown(text, shown_to::dotted, 400));
}

void sysop_note(const node_options &o, const std::string &text)
{
    write_note("node " + std::to_string(o.context.node) + ": ", text);
}

void complain(const std::string &who, const std::string &message)
{
    put_line(2, who + ": " + shown(message, shown_to::dotted, 2000) + "\n");
}

void refuse(const std::string &who, const std::vector<std::string> &args,
            const std::string &message)
{
    // Finds the word after option, stopping at "--". An option that is the last word has no value
    // and gives null.
    auto given = [&](const char *option) -> const std::string * {
        for (size_t i = 0; i + 1 < args.size() && args[i] != "--"; ++i)
            if (args[i] == option)
                return &args[i + 1];
        return nullptr;
    };
    if (!given("--dropfile")) {
        complain(who, message);
        return;
    }
    // Never into a file that is no log of ours (a config named by mistake).
    const std::string *log = given("--log");
    // An empty path makes note take the syslog way, since door is true here.
    bool usable = log && check_output_file(*log, looks_like_sysop_log, "a log").empty();
    notes_to(who, usable ? *log : "", true, false);
    note(message);
    if (!::isatty(2))
        complain(who, message);
}

bool looks_like_sysop_log(std::string_view head)
{
    // "2025-01-31 23:59:59 ..."
    const char shape[] = "9999-99-99 99:99:99 ";
    if (head.size() < sizeof shape - 1)
        return false;
    // A 9 in shape stands for any digit, so the form alone is tested: 2025-99-99 passes as a date.
    // isdigit needs the cast because a negative char is undefined for it.
    for (size_t i = 0; i + 1 < sizeof shape; ++i)
        if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(head[i]))
                            : head[i] != shape[i])
            return false;
    return true;
}

} // namespace bbshost
