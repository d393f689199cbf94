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

class trace_log
{
  public:
    trace_log(const std::string &path, std::vector<std::string> *lines);
    ~trace_log();
    trace_log(const trace_log &) = delete;
    trace_log &operator=(const trace_log &) = delete;

    bool active() const { return file_ != nullptr || lines_ != nullptr; }
    void line(std::string text);

  private:
    std::FILE *file_ = nullptr;
    std::vector<std::string> *lines_;
};

} // namespace host
