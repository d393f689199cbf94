// Multitasker detection, its announcement on the local screen, and the idle
// release that hands a waiting plug-in's time slice back to the multitasker.
#include "console/console.h"

#include <cstring>

#include "host/host.h"

// The multitasker found by detect_multitasker; MT_NONE until it has run.
std::int16_t multitasker_type;

// The name shown in the announcement, by type.
static const char *const multitasker_names[8] = {
    "No", "General", "Windows", "OS/2", "DesqView", "TopView", "TaskView", "DoubleDOS",
};

// The interrupt that gives a slice away under each type; vector 0 means the
// system offers none and the release does nothing.
static const struct {
    int vector;
    std::uint16_t ax;
} release_calls[8] = {
    {0x28, 0x0000}, // none: DOS idle
    {0x2F, 0x1680}, // general: release virtual machine time slice
    {0x2F, 0x1680}, // Windows
    {0x2F, 0x1680}, // OS/2
    {0x15, 0x1000}, // DESQview: TopView pause
    {0x15, 0x1000}, // TopView
    {0, 0},         // TaskView
    {0x21, 0xEE01}, // DoubleDOS: give away one time slice
};

// A type outside the tables counts as none.
static int table_index(void)
{
    if (multitasker_type < MT_NONE || multitasker_type > MT_DOUBLEDOS)
        return MT_NONE;
    return multitasker_type;
}

// Ask each system in turn, most specific first; the first that answers
// decides. One register block serves every call, so registers a test does not
// set carry over what the previous call left.
void detect_multitasker(void)
{
    dos::REGS regs = {};

    /* OS/2 reports DOS version 20 to its DOS sessions. */
    regs.ax = 0x3001;
    dos::intdos(&regs, &regs);
    if (regs.al() == 0x14) {
        multitasker_type = MT_OS2;
        return;
    }

    /* Windows answers its identification call with AL=0. */
    regs.ax = 0x160A;
    dos::int86(0x2F, &regs, &regs);
    if (regs.al() == 0) {
        multitasker_type = MT_WINDOWS;
        return;
    }

    /* DESQview takes a set-date call carrying "DESQ" in CX:DX. */
    regs.ax = 0x2B01;
    regs.cx = 0x4445;
    regs.dx = 0x5351;
    dos::intdos(&regs, &regs);
    if (regs.al() != 0xFF) {
        multitasker_type = MT_DESQVIEW;
        return;
    }

    /* TopView gives its version in BX; TaskView says 1, and 0x0A01 is
       DESQview's imitation of TopView, so it proves nothing. */
    regs.ax = 0x1022;
    regs.bx = 0;
    dos::int86(0x15, &regs, &regs);
    if (regs.bx == 1) {
        multitasker_type = MT_TASKVIEW;
        return;
    }
    if (regs.bx != 0 && regs.bx != 0x0A01) {
        multitasker_type = MT_TOPVIEW;
        return;
    }

    /* DoubleDOS names the partition we run in: 1 or 2. */
    regs.ax = 0xE400;
    dos::intdos(&regs, &regs);
    if (regs.al() == 1 || regs.al() == 2) {
        multitasker_type = MT_DOUBLEDOS;
        return;
    }

    /* Whoever takes the time-slice release is some multitasker. */
    regs.ax = 0x1680;
    dos::int86(0x2F, &regs, &regs);
    multitasker_type = regs.al() == 0 ? MT_GENERAL : MT_NONE;
}

// Tell the sysop at the node's own screen what we run under.
void announce_multitasker(void)
{
    char text[40];

    std::strcpy(text, multitasker_names[table_index()]);
    std::strcat(text, " Multitasker detected");
    local_popup(20, 8, 500L, text);
}

// Give the rest of this time slice to the other nodes, in the way the
// multitasker understands. Nothing comes back that we need.
void release_time_slice(void)
{
    int i = table_index();
    dos::REGS regs = {};

    if (release_calls[i].vector == 0)
        return;
    regs.ax = release_calls[i].ax;
    dos::geninterrupt(release_calls[i].vector, &regs);
}
