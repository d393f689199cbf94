// What a telnet client's terminal type says about its character set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace caller
{

// "cp437" for BBS clients (SyncTERM, NetRunner, qodem's ansi-bbs, ...),
// "utf8" for xterm-like terminals; nothing when the type does not tell, so
// that the caller can be asked.
std::optional<std::string> charset_of_terminal(std::string_view terminal_type);

} // namespace caller
