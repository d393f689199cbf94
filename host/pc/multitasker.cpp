// What each multitasker profile answers. Every profile runs on top of DOS and
// an AT BIOS, so a call its system does not take is answered as those two
// answer it. Version numbers are those the real systems report.
#include "host/pc/services.h"

#include <array>

namespace pc
{

namespace
{

// The answers of one system to the calls a DOS program uses to find it.
// A zero version means the system does not take that call.
struct system_answers {
    multitasker profile;
    const char *name;
    std::uint8_t dos_major, dos_minor; // INT 21 AH=30
    bool windows;                      // INT 2F AX=160A: Windows 3.10 enhanced mode
    bool vm_release;                   // INT 2F AX=1680
    std::uint16_t desqview_version;    // INT 21 AX=2B01 with the signature: AH.AL
    std::uint16_t topview_version;     // INT 15 AX=1022: BL.BH
    bool topview_pause;                // INT 15 AX=1000
    std::uint8_t doubledos;            // INT 21 AH=E4: 1 visible, 2 invisible partition
};

// DOS 6.22 underneath all but OS/2, whose DOS sessions see version 20.30.
// DESQview 2.60 also answers the TopView call as TopView 1.10 (0x0A01);
// TaskView answers it with 1.
constexpr std::array<system_answers, 10> systems = {{
    {multitasker::none, "none", 6, 22, false, false, 0, 0, false, 0},
    {multitasker::general, "general", 6, 22, false, true, 0, 0, false, 0},
    {multitasker::windows, "windows", 6, 22, true, true, 0, 0, false, 0},
    {multitasker::os2, "os2", 20, 30, false, true, 0, 0, false, 0},
    {multitasker::desqview, "desqview", 6, 22, false, false, 0x023C, 0x0A01, true, 0},
    {multitasker::topview, "topview", 6, 22, false, false, 0, 0x0101, true, 0},
    {multitasker::taskview, "taskview", 6, 22, false, false, 0, 0x0001, false, 0},
    {multitasker::doubledos, "doubledos", 6, 22, false, false, 0, 0, false, 1},
    {multitasker::topview_0a01, "topview-0a01", 6, 22, false, false, 0, 0x0A01, false, 0},
    {multitasker::doubledos_invisible, "doubledos-invisible", 6, 22, false, false, 0, 0, false, 2},
}};

const system_answers &answers(multitasker profile)
{
    for (const system_answers &s : systems)
        if (s.profile == profile)
            return s;
    return systems[0];
}

bool leap_year(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// DOS takes dates from 1980 to 2099.
bool valid_date(int year, int month, int day)
{
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1980 || year > 2099 || month < 1 || month > 12 || day < 1)
        return false;
    int last = days[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
    return day <= last;
}

} // namespace

std::optional<multitasker> multitasker_from_name(std::string_view name)
{
    for (const system_answers &s : systems)
        if (name == s.name)
            return s.profile;
    return std::nullopt;
}

const char *multitasker_name(multitasker profile)
{
    return answers(profile).name;
}

const char *multitasker_names()
{
    return "none|general|windows|os2|desqview|topview|taskview|doubledos|topview-0a01|"
           "doubledos-invisible";
}

// INT 21 AH=30: get DOS version. AL major, AH minor; BH the OEM (0xFF,
// Microsoft) or with AL=01 the version flags (0: DOS not in ROM or HMA);
// BL:CX the user serial number, 0.
void dos_get_version(multitasker profile, dos::REGS &regs)
{
    const system_answers &s = answers(profile);
    std::uint8_t bh = regs.al() == 0x01 ? 0x00 : 0xFF;
    regs.set_al(s.dos_major);
    regs.set_ah(s.dos_minor);
    regs.set_bh(bh);
    regs.set_bl(0);
    regs.cx = 0;
}

// INT 21 AH=2B: set date from CX year, DH month, DL day; AL 0 or 0xFF for a
// date DOS refuses. DESQview takes AL=01 with CX:DX "DESQ" as its
// installation check and answers its version in AX. The clock itself stays
// as it is: this PC's date is the host's.
void dos_set_date(multitasker profile, dos::REGS &regs)
{
    const system_answers &s = answers(profile);
    if (s.desqview_version != 0 && regs.al() == 0x01 && regs.cx == 0x4445 && regs.dx == 0x5351) {
        regs.ax = s.desqview_version;
        return;
    }
    regs.set_al(valid_date(regs.cx, regs.dh(), regs.dl()) ? 0x00 : 0xFF);
}

// An INT 21 function DOS does not know: AL=0, the rest untouched.
void dos_unsupported(dos::REGS &regs)
{
    regs.set_al(0);
}

// An INT 15 function the AT BIOS does not know: AH=0x86 and the carry set.
void bios_unsupported(dos::REGS &regs)
{
    regs.set_ah(0x86);
    regs.cflag = 1;
    regs.flags |= 0x0001;
}

// INT 2F AX=160A: Windows 3.1 identification. AX=0, BX the version, CX the
// mode (3: enhanced). Without Windows nothing on the chain answers.
void windows_identify(multitasker profile, dos::REGS &regs)
{
    if (!answers(profile).windows)
        return;
    regs.ax = 0x0000;
    regs.bx = 0x030A;
    regs.cx = 0x0003;
}

// INT 2F AX=1680: release the virtual machine's time slice; AL=0 where it is
// taken, else AL stays 0x80.
bool release_vm_time_slice(multitasker profile, dos::REGS &regs)
{
    if (!answers(profile).vm_release)
        return false;
    regs.set_al(0x00);
    return true;
}

// INT 15 AX=1022: TopView get version in BX, BL major and BH minor.
void topview_get_version(multitasker profile, dos::REGS &regs)
{
    const system_answers &s = answers(profile);
    if (s.topview_version == 0) {
        bios_unsupported(regs);
        return;
    }
    regs.bx = s.topview_version;
}

// INT 15 AX=1000: TopView pause, giving up the rest of the time slice.
bool topview_pause(multitasker profile, dos::REGS &regs)
{
    if (!answers(profile).topview_pause) {
        bios_unsupported(regs);
        return false;
    }
    return true;
}

// INT 21 AH=E4: DoubleDOS installation check, the partition in AL or 0.
void doubledos_check(multitasker profile, dos::REGS &regs)
{
    regs.set_al(answers(profile).doubledos);
}

// INT 21 AH=EE: DoubleDOS gives away AL time slices.
bool doubledos_give_away(multitasker profile, dos::REGS &regs)
{
    if (answers(profile).doubledos == 0) {
        dos_unsupported(regs);
        return false;
    }
    return true;
}

} // namespace pc
