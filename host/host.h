// The host interface, as a plug-in sees it: host data, host services and the
// DOS routines. A plug-in includes this header and nothing else of the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/regs.h"

// ---------------------------------------------------------------- host data

// The caller's user record. The name fields are kept exactly as the host
// holds them: 36 raw bytes, bytes after the first NUL included.
struct user_record {
    char user_name[36];
    char user_alt_name[36];
    std::uint32_t user_flags;
};

struct config_record {
    std::int16_t node_count;
};

// Read-only views of the host data, valid for the whole run.
extern const user_record &cur_user;
extern const config_record &config;
extern const std::int16_t &node_number;
extern const char *const &system_dir; // ends with a backslash

// ---------------------------------------------------------- host services

// Caller text. Bytes 0x01-0x07 pick a colour, 0x0C clears the screen and
// 0x09 waits until the caller presses Enter.
void host_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int host_poll_key();                                                       // 0: no key; never waits
void host_input(char *buffer, std::int16_t max_length, std::int16_t mode); // NUL-terminated
int host_ask_yes_no(char default_yes);                                     // nonzero: yes
void host_show_file(const char *screen_name, const char *data);
int host_rip_active();
void host_rip_begin();
void host_rip_end();
void host_rip_switch(char flag);
void host_rip_option(char flag);
void host_rip_show_file(const char *screen_name);
void host_delay(std::int32_t milliseconds);
void host_menu_function(std::int16_t function, const char *data);
[[noreturn]] void host_exit();

// Call 12: the host redraws the sysop's status line on the node's local
// screen (a pop-up box may just have passed over it).
void host_refresh_status(std::int16_t what);

// Input modes of host_input.
constexpr std::int16_t INPUT_TEXT = 0x80;
constexpr std::int16_t INPUT_DIGITS = 0x83;

// ------------------------------------------------------------ DOS routines

namespace dos
{

constexpr int OPEN_READ = 0x00;
constexpr int OPEN_SHARED = 0x40; // read, others may share the file
constexpr int CREAT_WRITE = 0x80; // creat: write permission

int open(const char *path, int mode);  // -1 on failure
int creat(const char *path, int mode); // -1 on failure
int read(int handle, void *buffer, unsigned count);
int write(int handle, const void *buffer, unsigned count);
int close(int handle);
int unlink(const char *path);
int access(const char *path, int mode); // 0: exists
long filelength(int handle);            // -1 on failure
void *malloc(std::uint16_t size);
void free(void *block);
std::int32_t time(std::int32_t *out);
int int86(int interrupt, const REGS *in, REGS *out);
int intdos(const REGS *in, REGS *out);

// A software interrupt the program issues itself rather than through the
// library (traced as "interrupt", apart from int86 and intdos).
void geninterrupt(int interrupt, const REGS *in);

} // namespace dos
