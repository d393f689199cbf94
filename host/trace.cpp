/*
 * Formats host calls as readable text and appends the finished lines to a file, a vector or both.
 * The quoting, hex and register helpers build pieces of a line; trace_log::line puts the whole
 * line out. A trace_log owns its descriptor but only borrows the vector, which must outlive it.
 */
#include "host/trace.h"

#include <cerrno>
#include <unistd.h>

#include "node/shared_file.h"

namespace host
{

std::string c_quote(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : bytes) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                out += static_cast<char>(c);
            } else {
                // Always two digits: 0x1B gives 1 and 11, written \x1b.
                out += "\\x";
                out += digits[c >> 4];
                out += digits[c & 15];
            }
        }
    }
    out += '"';
    return out;
}

std::string hex(unsigned value, int digits)
{
    char text[16];
    // digits is a least width: 10 with 2 gives 0x0A, while 0x1234 with 2 keeps all four.
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string regs_text(const dos::REGS &r, bool with_carry)
{
    char text[96];
    std::snprintf(text, sizeof text, "AX=0x%04X BX=0x%04X CX=0x%04X DX=0x%04X SI=0x%04X DI=0x%04X",
                  r.ax, r.bx, r.cx, r.dx, r.si, r.di);
    std::string out = text;
    if (with_carry)
        out += r.cflag ? " CF=1" : " CF=0";
    return out;
}

std::FILE *open_caller_log(const std::string &path)
{
    int fd = node::open_log(path);
    if (fd < 0)
        return nullptr;
    std::FILE *log = ::fdopen(fd, "ab");
    // Once fdopen succeeds the stream owns fd; only on failure must it be closed here.
    if (!log)
        ::close(fd);
    return log;
}

trace_log::trace_log(const std::string &path, std::vector<std::string> *lines) : lines_(lines)
{
    if (!path.empty())
        fd_ = node::open_log(path);
}

trace_log::~trace_log()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void trace_log::line(std::string text)
{
    if (fd_ >= 0) {
        // The newline joins the text before the write so both go out together, and is dropped
        // again for the vector's copy.
        text += '\n';
        ssize_t n;
        while ((n = ::write(fd_, text.data(), text.size())) < 0 && errno == EINTR) {
        }
        text.pop_back();
    }
    if (lines_)
        lines_->push_back(std::move(text));
}

bool looks_like_trace(std::string_view head)
{
    // The blank after the mark is required, so "# running" does not match.
    return head.rfind(std::string(trace_run_mark) + " ", 0) == 0;
}

} // namespace host
