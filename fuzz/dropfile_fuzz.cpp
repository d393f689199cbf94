// The drop-file reader on any bytes: the first byte picks the file's name
// (and so its kind), the rest is the file. It either gives a caller that
// fits the host data or refuses the file with a message naming it, in
// which no byte of the file acts on a terminal.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bbshost/sysop/dropfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    static const char *const names[5] = {"DOOR32.SYS", "DOOR.SYS", "door32.sys", "DORINFO1.DEF",
                                         "DROPFILE.TXT"};
    std::string name = names[data[0] % 5];
    std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    try {
        bbshost::dropfile d = bbshost::parse_dropfile(bytes, name);
        // node 0: the file does not say (a DORINFO name the run needs --node for)
        if (d.user_name.empty() || d.alias.empty() || d.node < 0 ||
            (d.node == 0 && d.kind != bbshost::dropfile_kind::dorinfo_def))
            std::abort();
        if (d.handle < -1 || d.comm_type < 0 || d.comm_type > 2)
            std::abort();
    } catch (const bbshost::dropfile_error &e) {
        if (e.message.find(name) == std::string::npos)
            std::abort(); // the message says which file
        for (char c : e.message)
            if (c == '\x1b' || static_cast<unsigned char>(c) == 0x9B)
                std::abort();
    }
    return 0;
}
