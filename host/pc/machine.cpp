// The dispatcher of the emulated PC: one routine per interrupt vector,
// switching on AH, and one routine per service. Registers a service does not
// set keep the values the caller gave them.
#include "host/pc/pc.h"

#include "host/pc/services.h"

namespace pc
{

namespace
{

// INT 0x10: BIOS video.
void int10(machine &pc, dos::REGS &regs)
{
    switch (regs.ah()) {
    case 0x01: // set cursor shape
        video_set_cursor_shape(pc.screen(), regs);
        break;
    case 0x02: // set cursor position
        video_set_cursor_position(pc.screen(), regs);
        break;
    case 0x03: // read cursor position and shape
        video_read_cursor(pc.screen(), regs);
        break;
    case 0x08: // read character and attribute at the cursor
        video_read_cell(pc.screen(), regs);
        break;
    case 0x09: // write character and attribute at the cursor
        video_write_cells(pc.screen(), regs);
        break;
    default: // other video functions: no effect on this screen
        break;
    }
}

// INT 0x15: BIOS system services, where TopView and its kin hook in.
bool int15(machine &pc, dos::REGS &regs)
{
    switch (regs.ax) {
    case 0x1000: // TopView pause: give up the rest of the time slice
        return topview_pause(pc.profile(), regs);
    case 0x1022: // TopView get version
        topview_get_version(pc.profile(), regs);
        return false;
    default:
        bios_unsupported(regs);
        return false;
    }
}

// INT 0x21: DOS services.
bool int21(machine &pc, dos::REGS &regs)
{
    switch (regs.ah()) {
    case 0x2B: // set date (DESQview listens for its signature here)
        dos_set_date(pc.profile(), regs);
        return false;
    case 0x30: // get DOS version
        dos_get_version(pc.profile(), regs);
        return false;
    case 0xE4: // DoubleDOS installation check
        doubledos_check(pc.profile(), regs);
        return false;
    case 0xEE: // DoubleDOS give away time slices
        return doubledos_give_away(pc.profile(), regs);
    default:
        dos_unsupported(regs);
        return false;
    }
}

// INT 0x2F: the multiplex interrupt.
bool int2f(machine &pc, dos::REGS &regs)
{
    switch (regs.ax) {
    case 0x160A: // Windows identification
        windows_identify(pc.profile(), regs);
        return false;
    case 0x1680: // release current virtual machine time slice
        return release_vm_time_slice(pc.profile(), regs);
    default: // nobody on the multiplex chain answers
        return false;
    }
}

} // namespace

bool machine::interrupt(int number, dos::REGS &regs)
{
    switch (number) {
    case 0x10:
        int10(*this, regs);
        return false;
    case 0x15:
        return int15(*this, regs);
    case 0x21:
        return int21(*this, regs);
    case 0x28: // DOS idle: whoever hooks it takes the time
        return true;
    case 0x2F:
        return int2f(*this, regs);
    default: // an unhooked vector points at an IRET
        return false;
    }
}

} // namespace pc
