// The register block of int86 and intdos, apart from the rest of the host
// interface so that the emulated PC can use it alone.
#pragma once

#include <cstdint>

namespace dos
{

// The register block of int86 and intdos. Byte halves are reached through
// accessors, so there is no type punning.
struct REGS {
    std::uint16_t ax, bx, cx, dx, si, di, cflag, flags;

    std::uint8_t al() const { return ax & 0xFF; }
    std::uint8_t ah() const { return ax >> 8; }
    std::uint8_t bl() const { return bx & 0xFF; }
    std::uint8_t bh() const { return bx >> 8; }
    std::uint8_t cl() const { return cx & 0xFF; }
    std::uint8_t ch() const { return cx >> 8; }
    std::uint8_t dl() const { return dx & 0xFF; }
    std::uint8_t dh() const { return dx >> 8; }
    void set_al(std::uint8_t v) { ax = (ax & 0xFF00) | v; }
    void set_ah(std::uint8_t v) { ax = (ax & 0x00FF) | (v << 8); }
    void set_bl(std::uint8_t v) { bx = (bx & 0xFF00) | v; }
    void set_bh(std::uint8_t v) { bx = (bx & 0x00FF) | (v << 8); }
    void set_cl(std::uint8_t v) { cx = (cx & 0xFF00) | v; }
    void set_ch(std::uint8_t v) { cx = (cx & 0x00FF) | (v << 8); }
    void set_dl(std::uint8_t v) { dx = (dx & 0xFF00) | v; }
    void set_dh(std::uint8_t v) { dx = (dx & 0x00FF) | (v << 8); }
};

} // namespace dos
