// The sysop's notes (a caller hung up, a node recovered, a call refused):
// every verb writes them through here. Each is one stamped line appended to
// the log when one is set (--log, or the config's log); on stderr too,
// unless the run is a door, whose stderr may be the caller's screen; a door
// with no log sends them to the system log. Never onto a caller's terminal.
#pragma once

#include <string>
#include <vector>

namespace bbshost
{

struct node_options;

// Where this process's notes go, said once it knows: who is "bbshost run"
// and so on; stamped: the stderr lines carry the time as the log's do (a
// server's lines).
void notes_to(const std::string &who, const std::string &log_path, bool door, bool stamped);
// The same from a node run's options.
void notes_to(const std::string &who, const node_options &o, bool stamped = false);

// A note about the whole BBS ("listening on ...").
void note(const std::string &text);
// A note for the log alone, when one is set: what a verb's own report
// already tells at the terminal (status's recoveries).
void log_note(const std::string &text);
// A note about the node of o ("node 3: the caller hung up" in the log).
void sysop_note(const node_options &o, const std::string &text);

// Why a verb cannot go on, on stderr as "who: message" with every control
// byte of it (from a file name, say) shown as a dot: never a note, since
// nothing ran.
void complain(const std::string &who, const std::string &message);

// The same for a verb whose options said a door (--dropfile in args): the
// caller may sit on stderr, so the message goes where the door's notes go
// (--log, else the system log), and to stderr only when that is no terminal.
void refuse(const std::string &who, const std::vector<std::string> &args,
            const std::string &message);

// Does head (the start of a file) look like a log of these notes?
bool looks_like_sysop_log(std::string_view head);

} // namespace bbshost
