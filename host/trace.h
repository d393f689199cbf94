// The trace: one line per host call, "name(args) = result".
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace host
{

// A C string literal of the bytes: "C:\\JOIN\\JOINED3.1".
std::string c_quote(std::string_view bytes);
// "AX=0x1680 BX=0x0000 CX=0x0000 DX=0x0000 SI=0x0000 DI=0x0000"
std::string regs_text(const dos::REGS &regs, bool with_carry);
std::string hex(unsigned value, int digits = 2);

// The caller log (and any log that holds what callers typed): appended,
// created 0600, never through a symlink or into a FIFO. Null when it cannot
// be opened.
std::FILE *open_caller_log(const std::string &path);

// Every run's trace opens with this mark ("# run "joinon" ... node 1 of 3").
constexpr const char trace_run_mark[] = "# run";
// Does head (the start of a file) look like a trace?
bool looks_like_trace(std::string_view head);

class trace_log
{
  public:
    trace_log(const std::string &path, std::vector<std::string> *lines);
    ~trace_log();
    trace_log(const trace_log &) = delete;
    trace_log &operator=(const trace_log &) = delete;

    bool active() const { return fd_ >= 0 || lines_ != nullptr; }
    // One write per line on an O_APPEND descriptor: nodes sharing a trace
    // never tear each other's lines, and a killed run loses none.
    void line(std::string text);

  private:
    int fd_ = -1;
    std::vector<std::string> *lines_;
};

} // namespace host
