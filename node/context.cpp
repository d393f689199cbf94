// The context file: one "key=value" per line, every value in hex so that
// names and paths pass whatever bytes they hold.
#include "node/node_run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace node
{

namespace
{

// Two lower-case digits for each byte, high nibble first: "C=" becomes "433d". The output holds no
// '=' and no newline, which is what lets read_context split the file by lines and each line at its
// first '='.
std::string to_hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reverses to_hex and is as strict as its output: an odd length, an upper-case digit or any other
// character gives nothing. Empty text is valid and gives an empty string, so a line such as
// "trace=" is not damage.
std::optional<std::string> from_hex(std::string_view text)
{
    if (text.size() % 2)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            return -1;
        };
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// Sets out only on success, so a caller's earlier value survives a failure.
bool to_int(const std::string &text, long long low, long long high, long long &out)
{
    char *end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // error would otherwise reject a good number.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // *end catches trailing characters, as in "12x"; the bounds are inclusive.
    if (text.empty() || *end || errno || v < low || v > high)
        return false;
    out = v;
    return true;
}

} // namespace

// Numbers are written as decimal text and then in hex like the rest, so node 12 gives "node=3132".
// Each key here needs its branch in read_context, which passes over keys it does not know. False
// when the file could not be opened or written.
bool write_context(const node_run &c, const std::string &outcome_path, const std::string &path)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto put = [&](const char *key, std::string_view value) {
        out << key << '=' << to_hex(value) << '\n';
    };
    // All 36 bytes go out, NULs included, since read_context accepts no other length for the two
    // names.
    put("user_name", {c.user.user_name, 36});
    put("user_alt_name", {c.user.user_alt_name, 36});
    put("user_flags", std::to_string(c.user.user_flags));
    put("node", std::to_string(c.node));
    put("nodes", std::to_string(c.nodes));
    put("system_dir", c.system_dir);
    // One line for each drive, its value being "C=/srv/bbs" before the hex. The reader appends
    // them in file order.
    for (auto &[letter, root] : c.drives)
        put("drive", std::string(1, letter) + "=" + root);
    put("text_dir", c.text_dir);
    put("rip", c.rip ? "1" : "0");
    put("multitasker", c.multitasker);
    put("charset", c.charset);
    put("ansi", c.ansi ? "1" : "0");
    put("socket_fd", std::to_string(c.socket_fd));
    put("telnet", c.telnet ? "1" : "0");
    put("relay", std::to_string(c.relay_fd));
    put("signals_held", c.signals_held ? "1" : "0");
    // Written only when set, so that the reader can tell no input (no line) from empty input
    // ("input=").
    if (c.input)
        put("input", *c.input);
    put("trace", c.trace_path);
    put("caller_log", c.caller_log_path);
    put("local_screen", c.local_screen_path);
    put("peer", c.peer);
    put("outcome", outcome_path);
    // Flushed before the stream is tested: an error met only when the destructor writes the buffer
    // would go unreported.
    out.flush();
    return static_cast<bool>(out);
}

// Fields whose key is absent keep what node_run starts with, and outcome_path keeps the caller's
// value. A repeated key overwrites the earlier one, except "drive", which adds another entry. On
// failure outcome_path may already have been set.
std::optional<node_run> read_context(const std::string &path, std::string &outcome_path,
                                     std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the host context " + path;
        return std::nullopt;
    }
    node_run c;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        size_t eq = line.find('=');
        // A line without '=', an empty one included, is treated like bad hex and ends the read.
        auto value = eq == std::string::npos ? std::nullopt : from_hex(line.substr(eq + 1));
        if (!value) {
            error = "damaged host context, line " + std::to_string(number);
            return std::nullopt;
        }
        std::string key = line.substr(0, eq);
        long long n = 0;
        bool ok = true;
        if (key == "user_name" || key == "user_alt_name") {
            // The size is checked before the memcpy, which copies a fixed 36 bytes into the
            // record.
            ok = value->size() == 36;
            if (ok)
                std::memcpy(key == "user_name" ? c.user.user_name : c.user.user_alt_name,
                            value->data(), 36);
        } else if (key == "user_flags") {
            // When to_int fails, n is still 0; that zero is stored but never returned, because the
            // check after the chain drops the whole record.
            ok = to_int(*value, 0, 0xFFFFFFFFLL, n);
            c.user.user_flags = static_cast<std::uint32_t>(n);
        } else if (key == "node" || key == "nodes") {
            // The range is that of int16_t, so the cast below cannot change the number.
            ok = to_int(*value, -32768, 32767, n);
            (key == "node" ? c.node : c.nodes) = static_cast<std::int16_t>(n);
        } else if (key == "system_dir") {
            c.system_dir = *value;
        } else if (key == "drive") {
            // At least a letter, '=' and one character of root: "C=/srv" gives 'C' and "/srv",
            // while "C=" is refused.
            ok = value->size() >= 3 && (*value)[1] == '=';
            if (ok)
                c.drives.emplace_back((*value)[0], value->substr(2));
        } else if (key == "text_dir") {
            c.text_dir = *value;
        } else if (key == "rip") {
            c.rip = *value == "1";
        } else if (key == "multitasker") {
            c.multitasker = *value;
        } else if (key == "charset") {
            c.charset = *value;
        } else if (key == "ansi") {
            c.ansi = *value == "1";
        } else if (key == "socket_fd") {
            // -1 is let through as the value for no descriptor; the upper bound is 1048576.
            ok = to_int(*value, -1, 1 << 20, n);
            c.socket_fd = static_cast<int>(n);
        } else if (key == "signals_held") {
            c.signals_held = *value == "1";
        } else if (key == "relay") {
            ok = to_int(*value, -1, 1 << 20, n);
            c.relay_fd = static_cast<int>(n);
        } else if (key == "telnet") {
            c.telnet = *value == "1";
        } else if (key == "input") {
            c.input = *value;
        } else if (key == "trace") {
            c.trace_path = *value;
        } else if (key == "caller_log") {
            c.caller_log_path = *value;
        } else if (key == "local_screen") {
            c.local_screen_path = *value;
        } else if (key == "outcome") {
            outcome_path = *value;
        } else if (key == "peer") {
            c.peer = *value;
        }
        // The branches only set ok, so every bad value is reported here with its line number,
        // counted from 1.
        if (!ok) {
            error = "damaged host context, line " + std::to_string(number);
            return std::nullopt;
        }
    }
    return c;
}

namespace
{

// Shared by write_outcome and read_outcome, so both sides must be built with the same words.
const char logoff_word[] = "logoff";
const char hung_up_word[] = "hung-up";
const char interrupted_word[] = "interrupted";

} // namespace

// Writes a line for each flag that is set; with none set the file is left empty.
void write_outcome(const std::string &path, const run_end &end)
{
    std::ofstream out(path, std::ios::trunc);
    for (auto [said, word] :
         {std::pair{end.logoff, logoff_word}, std::pair{end.hung_up, hung_up_word},
          std::pair{end.interrupted, interrupted_word}})
        if (said)
            out << word << '\n';
}

// A missing or empty file sets no flag, and lines with other words are ignored. The flags are
// or-ed, so neither order nor repeats matter.
run_end read_outcome(const std::string &path)
{
    run_end end;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        end.logoff |= line == logoff_word;
        end.hung_up |= line == hung_up_word;
        end.interrupted |= line == interrupted_word;
    }
    return end;
}

} // namespace node
