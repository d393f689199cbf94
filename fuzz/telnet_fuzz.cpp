// Telnet from a hostile client: text mixed with commands, subnegotiations of
// any option and length (far beyond any buffer) and the start of compression
// followed by a deflate stream, all cut into reads at any points. The data
// that comes out is exactly the text and the escaped 0xFF bytes that went
// in: no byte of a subnegotiation spills into it, and nothing is inflated.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <zlib.h>

#include "caller/telnet.h"

namespace
{

constexpr char IAC = '\xff', SB = '\xfa', SE = '\xf0';

// The input read as a program of what the client sends.
struct program {
    const std::uint8_t *at, *end;
    bool more() const { return at < end; }
    unsigned byte() { return more() ? *at++ : 0; }
};

void escaped(std::string &sent, char c)
{
    sent += c;
    if (c == IAC)
        sent += IAC;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    program p{data, data + size};
    std::size_t read = p.byte(); // 0: one read of everything
    std::string sent, expected;
    while (p.more()) {
        unsigned op = p.byte();
        if (op < 0x80) { // text
            char c = static_cast<char>('a' + op % 26);
            sent += c;
            expected += c;
        } else if (op < 0xC0) { // a subnegotiation: option, length, a filler byte
            unsigned option = p.byte();
            std::size_t length = (p.byte() << 8 | p.byte()) % 20000;
            char fill = static_cast<char>(p.byte());
            sent += {IAC, SB, static_cast<char>(option)};
            for (std::size_t i = 0; i < length; ++i)
                escaped(sent, static_cast<char>(fill + (op & 1 ? static_cast<char>(i) : 0)));
            sent += {IAC, SE};
        } else if (op < 0xD0) { // compression begins, a stream that inflates a hundredfold
            std::string plain((op - 0xBF) * 4096, 'z');
            uLongf room = compressBound(plain.size());
            std::string deflated(room, '\0');
            if (compress2(reinterpret_cast<Bytef *>(deflated.data()), &room,
                          reinterpret_cast<const Bytef *>(plain.data()), plain.size(), 9) != Z_OK)
                continue;
            deflated.resize(room);
            sent += {IAC, SB, '\x56', IAC, SE};
            for (char c : deflated)
                escaped(sent, c);
            expected += deflated;
        } else if (op < 0xE0) { // a negotiation of any option
            sent += {IAC, static_cast<char>(0xFB + op % 4), static_cast<char>(p.byte())};
        } else if (op < 0xF0) { // a data 0xFF
            sent += {IAC, IAC};
            expected += IAC;
        } else { // a command of its own (NOP, AYT, GA, ...)
            sent += {IAC, static_cast<char>(0xF1 + op % 9)};
        }
    }

    caller::telnet_filter filter;
    filter.start_negotiation();
    std::string got;
    std::string_view rest(sent);
    while (!rest.empty()) {
        std::string_view piece = rest.substr(0, read == 0 ? rest.size() : read);
        rest.remove_prefix(piece.size());
        filter.receive(piece, got);
        filter.output().clear();
    }
    if (got != expected)
        std::abort();
    if (filter.terminal_type().size() > 512)
        std::abort();
    return 0;
}
