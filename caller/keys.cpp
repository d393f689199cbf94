// Key decoding: ECMA-48 sequences (CSI, SS3), the Linux console's F1-F5,
// UTF-8 characters, and the Enter of CR LF and CR NUL.
#include "caller/keys.h"

#include "caller/cp437.h"

namespace caller
{

namespace
{

// CSI parameters kept; a longer sequence is still read to its end, so that
// nothing of it becomes typed text.
constexpr std::size_t max_parameters = 32;

// Parameter bytes are 0x20-0x3F, so the two ranges never overlap and a sequence's end is
// unmistakable.
bool final_byte(unsigned char c)
{
    return c >= 0x40 && c <= 0x7E;
}

// The key of CSI <parameters> <final>; modifiers (";5") do not change it.
unsigned char csi_key(const std::string &parameters, unsigned char final)
{
    switch (final) {
    case 'A':
        return key::up;
    case 'B':
        return key::down;
    case 'C':
        return key::right;
    case 'D':
        return key::left;
    case 'H':
        return key::home;
    case 'F':
        return key::end;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
        // The letters and the keys both run in a row: 'R' is 2 past 'P', giving 0x11 + 2 = 0x13,
        // F3.
        return static_cast<unsigned char>(key::f1 + (final - 'P'));
    case '~':
        break;
    default:
        return key::other;
    }
    // Only the first number counts: "15;5" stops at the semicolon with 15. No digits leave 0,
    // which ends as key::other.
    int n = 0;
    for (char c : parameters) {
        if (c < '0' || c > '9')
            break;
        n = n * 10 + (c - '0');
        // Up to 32 digits may have been kept, so stopping here also keeps n from overflowing.
        if (n > 99)
            return key::other;
    }
    switch (n) {
    case 1:
    case 7:
        return key::home;
    case 2:
        return key::insert;
    case 3:
        return key::del;
    case 4:
    case 8:
        return key::end;
    case 5:
        return key::page_up;
    case 6:
        return key::page_down;
    case 23:
        return key::f11;
    case 24:
        return key::f12;
    default:
        break;
    }
    // The numbers skip 16, so F1-F5 and F6-F10 are mapped apart: 15 gives 0x11 + 4 = 0x15, and 17
    // gives 0x11 + 5 = 0x16.
    if (n >= 11 && n <= 15)
        return static_cast<unsigned char>(key::f1 + (n - 11));
    if (n >= 17 && n <= 21)
        return static_cast<unsigned char>(key::f1 + 5 + (n - 17));
    return key::other;
}

// SS3 keys: cursor keys in application mode, F1-F4, the keypad.
unsigned char ss3_key(unsigned char final)
{
    // Keypad digits run in order from 'p': 'u' is 5 past it and gives '5'.
    if (final >= 'p' && final <= 'y')
        return static_cast<unsigned char>('0' + (final - 'p'));
    switch (final) {
    case 'M':
        return '\r';
    case 'j':
        return '*';
    case 'k':
        return '+';
    case 'm':
        return '-';
    case 'n':
        return '.';
    case 'o':
        return '/';
    default:
        return csi_key("", final);
    }
}

} // namespace

// Every key the decoder makes is appended here, so after_cr_ tells whether the latest one was
// Enter.
void key_decoder::emit(unsigned char k, std::string &keys)
{
    keys += static_cast<char>(k);
    after_cr_ = k == '\r';
}

void key_decoder::ground(unsigned char c, std::string &keys)
{
    // Just one byte is swallowed: CR LF LF gives Enter and then a separate '\n' key, as the flag
    // is cleared on the first LF.
    if (after_cr_ && (c == '\n' || c == '\0')) {
        after_cr_ = false;
        return;
    }
    after_cr_ = false;
    unsigned char low, high;
    if (c == key::escape) {
        state_ = state::escape;
    } else if ((need_ = utf8_length(c, low, high)) > 0) {
        pending_.assign(1, static_cast<char>(c));
        state_ = state::utf8;
    } else {
        emit(c, keys);
    }
}

void key_decoder::take(unsigned char c, std::string &keys)
{
    switch (state_) {
    case state::ground:
        ground(c, keys);
        return;
    case state::escape:
        if (c == '[') {
            pending_.clear();
            state_ = state::csi;
        } else if (c == 'O') {
            state_ = state::ss3;
        } else { // Esc alone, then this key
            // The state is reset before ground sees c, because c may itself open something: after
            // Esc Esc, one Esc is emitted and the second waits for what follows.
            state_ = state::ground;
            emit(key::escape, keys);
            ground(c, keys);
        }
        return;
    case state::csi:
        if (c == '[' && pending_.empty()) {
            state_ = state::csi_bracket;
        } else if (c >= 0x20 && c <= 0x3F) {
            // Beyond the limit bytes are dropped, but the state stays csi until the sequence ends.
            if (pending_.size() < max_parameters)
                pending_ += static_cast<char>(c);
        } else if (final_byte(c)) {
            state_ = state::ground;
            emit(csi_key(pending_, c), keys);
        } else { // a byte no sequence holds: the sequence broke off
            // ESC [ 1 CR gives key::other and then Enter, so the key that broke in is not lost.
            state_ = state::ground;
            emit(key::other, keys);
            ground(c, keys);
        }
        return;
    case state::csi_bracket: // ESC [ [ A-E: F1-F5 of the Linux console
        state_ = state::ground;
        if (c >= 'A' && c <= 'E') {
            emit(static_cast<unsigned char>(key::f1 + (c - 'A')), keys);
        } else {
            emit(key::other, keys);
            // A final byte belongs to the unknown sequence and goes with it; anything else is a
            // key of its own.
            if (!final_byte(c))
                ground(c, keys);
        }
        return;
    case state::ss3:
        state_ = state::ground;
        if (final_byte(c)) {
            emit(ss3_key(c), keys);
        } else { // Alt-O, then this key
            emit(key::escape, keys);
            emit('O', keys);
            ground(c, keys);
        }
        return;
    case state::utf8: {
        unsigned char low = 0x80, high = 0xBF;
        // With only the lead held, c is the second byte and may have a narrower range; later bytes
        // use the defaults.
        if (pending_.size() == 1)
            utf8_length(static_cast<unsigned char>(pending_[0]), low, high);
        if (c < low || c > high) { // not UTF-8: the bytes were CP437
            state_ = state::ground;
            // Typed as CP437, E1 20 comes here: 0x20 cannot continue E1, so E1 is emitted as a
            // key, then the space.
            for (char b : pending_)
                emit(static_cast<unsigned char>(b), keys);
            ground(c, keys);
            return;
        }
        pending_ += static_cast<char>(c);
        if (pending_.size() < need_)
            return;
        state_ = state::ground;
        char cp437;
        // The bytes were checked on arrival, so failure means CP437 lacks the character: C3 A9
        // gives 0x82, E2 82 AC gives '?'.
        emit(utf8_char_to_cp437(pending_, cp437) ? static_cast<unsigned char>(cp437) : '?', keys);
        return;
    }
    }
}

// State lasts between calls, so a sequence split over two reads decodes as if it came whole.
void key_decoder::feed(std::string_view bytes, std::string &keys)
{
    for (char c : bytes)
        take(static_cast<unsigned char>(c), keys);
}

// A CSI or SS3 sequence already begun emits nothing here and stays open for the next feed to
// complete.
void key_decoder::end_of_input(std::string &keys)
{
    if (state_ == state::escape) {
        state_ = state::ground;
        emit(key::escape, keys);
    } else if (state_ == state::utf8) {
        state_ = state::ground;
        for (char b : pending_)
            emit(static_cast<unsigned char>(b), keys);
    }
}

std::string keys_of(std::string_view bytes)
{
    key_decoder decoder;
    std::string keys;
    decoder.feed(bytes, keys);
    decoder.end_of_input(keys);
    return keys;
}

} // namespace caller
