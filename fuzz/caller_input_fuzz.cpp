// What a caller sends, on any bytes, cut into reads at any points: telnet
// then key decoding then a line. Nothing is read past a buffer; telnet gives
// no more data than it got; each byte gives at most one key, so a sequence
// or command never multiplies; the line never outgrows its field nor holds
// a control byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "caller/keys.h"
#include "caller/line_editor.h"
#include "caller/scripted_channel.h"
#include "caller/telnet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    bool negotiate = data[0] & 1;
    bool telnet = data[0] & 2;
    unsigned char cut = data[1]; // a read ends after each byte of this value
    std::string_view input(reinterpret_cast<const char *>(data) + 2, size - 2);

    caller::telnet_filter filter;
    if (negotiate)
        filter.start_negotiation();
    caller::key_decoder decoder;
    std::string keys;
    std::size_t got = 0, passed = 0;
    while (!input.empty()) {
        std::size_t end = input.find(static_cast<char>(cut));
        std::string_view read = input.substr(0, end == input.npos ? input.size() : end + 1);
        input.remove_prefix(read.size());
        got += read.size();
        std::string bytes;
        if (telnet)
            filter.receive(read, bytes);
        else
            bytes.assign(read);
        passed += bytes.size();
        if (passed > got)
            std::abort();
        decoder.feed(bytes, keys);
        decoder.end_of_input(keys);
        filter.output().clear();
    }
    if (keys.size() > passed)
        std::abort();
    if (auto w = filter.window(); w && (w->columns < 0 || w->columns > 65535 || w->rows < 0))
        std::abort();

    caller::scripted_channel echo;
    caller::line_editor editor(echo, {20, false, true});
    for (char k : keys)
        if (editor.take(static_cast<unsigned char>(k)) != caller::line_editor::step::editing)
            break;
    if (editor.line().size() > 20)
        std::abort();
    for (unsigned char c : editor.line())
        if (c < 0x20 || c == 0x7F || c == 0xFF)
            std::abort();
    return 0;
}
