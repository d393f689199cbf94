// Console library: multitasker detection, idle release and the local pop-up
// box, all acting on the node's own PC rather than on the caller.
#pragma once

#include <cstdint>

enum {
    MT_NONE = 0,
    MT_GENERAL = 1,
    MT_WINDOWS = 2,
    MT_OS2 = 3,
    MT_DESQVIEW = 4,
    MT_TOPVIEW = 5,
    MT_TASKVIEW = 6,
    MT_DOUBLEDOS = 7,
};

extern std::int16_t multitasker_type;

void detect_multitasker();
void announce_multitasker();
void release_time_slice();

void local_popup(std::int16_t column, std::int16_t row, std::int32_t hold_time, const char *text);
