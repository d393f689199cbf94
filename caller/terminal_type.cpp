// The charset from the terminal type a telnet client gives.
#include "caller/terminal_type.h"

#include <algorithm>
#include <cctype>

namespace caller
{

std::optional<std::string> charset_of_terminal(std::string_view terminal_type)
{
    std::string t(terminal_type);
    std::transform(t.begin(), t.end(), t.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto starts = [&](const char *prefix) { return t.rfind(prefix, 0) == 0; };
    auto has = [&](const char *part) { return t.find(part) != std::string::npos; };
    // BBS clients, and the types that ask for the PC's character set.
    if (starts("syncterm") || starts("netrunner") || starts("ansi-bbs") || starts("qodem") ||
        starts("pcansi") || starts("cp437") || starts("mtelnet") || starts("zoc") || t == "ansi" ||
        has("ibmpc"))
        return "cp437";
    // Terminals of Unix-like systems, which show UTF-8 today.
    if (starts("xterm") || starts("rxvt") || starts("screen") || starts("tmux") ||
        starts("linux") || starts("putty") || starts("st-") || t == "st" || starts("alacritty") ||
        starts("kitty") || starts("foot") || starts("gnome") || starts("konsole") ||
        starts("iterm") || has("utf-8") || has("utf8"))
        return "utf8";
    return std::nullopt;
}

} // namespace caller
