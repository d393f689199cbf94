// What the caller typed, as keys: one byte each, CP437 for characters.
#pragma once

#include <string>
#include <string_view>

namespace caller
{

// Keys without a character of their own, as the byte each gives. None is a
// byte the line editor takes as text, nor Enter, Backspace, Esc, Ctrl-C or
// Ctrl-D, which the host reads for themselves.
namespace key
{
constexpr unsigned char home = 0x01;  // Ctrl-A
constexpr unsigned char left = 0x02;  // Ctrl-B
constexpr unsigned char end = 0x05;   // Ctrl-E
constexpr unsigned char right = 0x06; // Ctrl-F
constexpr unsigned char other = 0x07; // a key we have no name for
constexpr unsigned char del = 0x0B;
constexpr unsigned char down = 0x0E; // Ctrl-N
constexpr unsigned char insert = 0x0F;
constexpr unsigned char up = 0x10; // Ctrl-P
constexpr unsigned char f1 = 0x11; // F1-F10: 0x11-0x1A
constexpr unsigned char f11 = 0x1C;
constexpr unsigned char f12 = 0x1D;
constexpr unsigned char page_up = 0x1E;
constexpr unsigned char page_down = 0x1F;
constexpr unsigned char escape = 0x1B;
} // namespace key

// Bytes from the caller (telnet commands already taken out) into keys:
// CR LF and CR NUL are one Enter; the escape sequences of cursor, editing
// and function keys give the keys above; a valid UTF-8 character of more
// than one byte is one key, its CP437 byte ('?' when CP437 lacks it); any
// other byte is a CP437 key as it is. Needs no charset: a CP437 caller's
// letters are not valid UTF-8 but where they happen to spell a character.
class key_decoder
{
  public:
    // Appends the keys that bytes complete.
    void feed(std::string_view bytes, std::string &keys);
    // What arrived at once has ended: an Esc alone is the Esc key, and a
    // character begun but not ended is taken byte by byte as CP437.
    void end_of_input(std::string &keys);

  private:
    enum class state { ground, escape, csi, csi_bracket, ss3, utf8 };
    void take(unsigned char c, std::string &keys);
    void ground(unsigned char c, std::string &keys);
    void emit(unsigned char k, std::string &keys);

    state state_ = state::ground;
    std::string pending_;  // CSI parameters, or the UTF-8 character so far
    std::size_t need_ = 0; // bytes of the UTF-8 character
    bool after_cr_ = false;
};

// Bytes that arrive at once (keys given up front, say) as the keys a
// key_decoder makes of them.
std::string keys_of(std::string_view bytes);

} // namespace caller
