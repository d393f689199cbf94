// Software interrupts into the node's emulated PC: through the library's
// int86 and intdos, or issued directly by the program.
#include "host/run_state.h"

using host::current;
using host::regs_text;

namespace
{

dos::REGS call_pc(int number, const dos::REGS &in, bool &gave_slice)
{
    dos::REGS regs = in;
    regs.cflag = 0;
    gave_slice = current().pc.interrupt(number, regs);
    return regs;
}

} // namespace

namespace dos
{

int int86(int interrupt, const REGS *in, REGS *out)
{
    auto &state = current();
    bool gave_slice = false;
    REGS regs = call_pc(interrupt, *in, gave_slice);
    if (state.trace.active())
        state.trace.line("int86(" + host::hex(interrupt & 0xFF) + ", " + regs_text(*in, false) +
                         ") = " + regs_text(regs, true));
    *out = regs;
    if (gave_slice)
        state.idle_tick();
    return regs.ax;
}

int intdos(const REGS *in, REGS *out)
{
    auto &state = current();
    bool gave_slice = false;
    REGS regs = call_pc(0x21, *in, gave_slice);
    if (state.trace.active())
        state.trace.line("intdos(" + regs_text(*in, false) + ") = " + regs_text(regs, true));
    *out = regs;
    if (gave_slice)
        state.idle_tick();
    return regs.ax;
}

// A direct interrupt is how a program gives its time slice away, so the host
// always gives the processor away for a tick afterwards.
void geninterrupt(int interrupt, const REGS *in)
{
    auto &state = current();
    bool gave_slice = false;
    call_pc(interrupt, *in, gave_slice); // what comes back is not looked at
    if (state.trace.active())
        state.trace.line("interrupt(" + host::hex(interrupt & 0xFF) + ", " + regs_text(*in, false) +
                         ")");
    state.idle_tick();
}

} // namespace dos
