// The services behind the dispatcher in machine.cpp. Each takes the
// register block as the interrupt left it and sets what the service returns.
#pragma once

#include "host/pc/pc.h"

namespace pc
{

// BIOS video on page 0 (video.cpp).
void video_set_cursor_shape(text_screen &screen, dos::REGS &regs);
void video_set_cursor_position(text_screen &screen, dos::REGS &regs);
void video_read_cursor(const text_screen &screen, dos::REGS &regs);
void video_read_cell(const text_screen &screen, dos::REGS &regs);
void video_write_cells(text_screen &screen, dos::REGS &regs);

// DOS, BIOS and the multitaskers (multitasker.cpp). Those that return bool
// give true when the call gave the time slice away.
void dos_get_version(multitasker profile, dos::REGS &regs);
void dos_set_date(multitasker profile, dos::REGS &regs);
void dos_unsupported(dos::REGS &regs);
void bios_unsupported(dos::REGS &regs);
void windows_identify(multitasker profile, dos::REGS &regs);
bool release_vm_time_slice(multitasker profile, dos::REGS &regs);
void topview_get_version(multitasker profile, dos::REGS &regs);
bool topview_pause(multitasker profile, dos::REGS &regs);
void doubledos_check(multitasker profile, dos::REGS &regs);
bool doubledos_give_away(multitasker profile, dos::REGS &regs);

} // namespace pc
