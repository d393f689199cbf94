// Telnet through libtelnet (caller::telnet_filter) against a hand-written
// state machine of the kind the channel had: bytes per second of caller input
// (mixed text with IAC commands: NOP, negotiation, NAWS subnegotiations, data
// 0xFF) and of output escaping (text with 0xFF in it); and how long a channel
// takes to hand out, one key at a time, what a caller sent while the telnet
// answers were awaited.
// usage: telnet_bench [MEGABYTES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "caller/telnet.h"
#include "caller/terminal_channel.h"

namespace
{

// RFC 854 in a few states: IAC, a command, WILL/WONT/DO/DONT take an
// option, SB runs to IAC SE.
class hand_written
{
  public:
    void receive(std::string_view bytes, std::string &data)
    {
        for (char byte : bytes) {
            unsigned char c = static_cast<unsigned char>(byte);
            switch (state_) {
            case plain:
                if (c == 255)
                    state_ = iac;
                else
                    data += byte;
                break;
            case iac:
                state_ = c == 250 ? sub : c >= 251 && c <= 254 ? option : plain;
                if (c == 255)
                    data += byte;
                break;
            case option:
                state_ = plain;
                break;
            case sub:
                if (c == 255)
                    state_ = sub_iac;
                break;
            case sub_iac:
                state_ = c == 240 ? plain : sub;
                break;
            }
        }
    }
    static void escape(std::string_view bytes, std::string &out)
    {
        for (char c : bytes) {
            out += c;
            if (static_cast<unsigned char>(c) == 255)
                out += c;
        }
    }

  private:
    enum { plain, iac, option, sub, sub_iac } state_ = plain;
};

std::string mixed_input(std::size_t size)
{
    std::mt19937 random(7);
    std::string s;
    const std::string commands[] = {"\xff\xf1", "\xff\xfb\x1f", "\xff\xff",
                                    std::string("\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0", 9)};
    while (s.size() < size) {
        int text = 16 + static_cast<int>(random() % 96);
        for (int i = 0; i < text; ++i)
            s += static_cast<char>(' ' + random() % 95);
        s += commands[random() % 4];
    }
    return s;
}

std::string text_with_ff(std::size_t size)
{
    std::mt19937 random(11);
    std::string s;
    while (s.size() < size)
        s += random() % 64 == 0 ? '\xff' : static_cast<char>(' ' + random() % 95);
    return s;
}

template <class F> double megabytes_per_second(std::size_t bytes, F run)
{
    auto start = std::chrono::steady_clock::now();
    run();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return bytes / 1e6 / s;
}

// A client that never answers sends size bytes of keys during the
// negotiation; the keys are then taken one by one. Milliseconds to take them.
double ms_to_take_keys(std::size_t size)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return -1;
    caller::terminal_options o;
    o.in_fd = o.out_fd = fds[0];
    o.telnet = true;
    std::size_t taken = 0;
    double ms;
    {
        caller::terminal_channel channel(o);
        std::thread client([&] {
            std::string keys(size, 'k');
            for (std::size_t at = 0; at < keys.size();) {
                ssize_t n = ::write(fds[1], keys.data() + at, keys.size() - at);
                if (n <= 0)
                    break;
                at += static_cast<std::size_t>(n);
            }
        });
        channel.negotiate(2000);
        client.join();
        char sink[4096];
        while (::recv(fds[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        auto start = std::chrono::steady_clock::now();
        while (channel.poll_key() >= 0)
            ++taken;
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                 .count();
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return taken == size ? ms : -1;
}

} // namespace

int main(int argc, char **argv)
{
    std::size_t size = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64) << 20;
    const std::size_t read_size = 512; // what the channel reads at once
    std::string input = mixed_input(size), text = text_with_ff(size);
    std::size_t a = 0, b = 0;

    double hand_in = megabytes_per_second(input.size(), [&] {
        hand_written h;
        std::string data;
        for (std::size_t at = 0; at < input.size(); at += read_size) {
            data.clear();
            h.receive(std::string_view(input).substr(at, read_size), data);
            a += data.size();
        }
    });
    double lib_in = megabytes_per_second(input.size(), [&] {
        caller::telnet_filter t;
        std::string data;
        for (std::size_t at = 0; at < input.size(); at += read_size) {
            data.clear();
            t.receive(std::string_view(input).substr(at, read_size), data);
            t.output().clear();
            b += data.size();
        }
    });
    if (a != b) {
        std::fprintf(stderr, "telnet_bench: the filters disagree (%zu, %zu data bytes)\n", a, b);
        return 1;
    }
    std::size_t chunk = 4096; // a screen's worth of caller text
    double hand_out = megabytes_per_second(text.size(), [&] {
        std::string out;
        for (std::size_t at = 0; at < text.size(); at += chunk) {
            out.clear();
            hand_written::escape(std::string_view(text).substr(at, chunk), out);
            a += out.size();
        }
    });
    double lib_out = megabytes_per_second(text.size(), [&] {
        caller::telnet_filter t;
        for (std::size_t at = 0; at < text.size(); at += chunk) {
            t.send(std::string_view(text).substr(at, chunk));
            b += t.output().size();
            t.output().clear();
        }
    });
    std::printf("telnet, %zu MB of each, MB/s:\n", size >> 20);
    std::printf("  input (text with IAC commands)  hand-written %8.1f   libtelnet %8.1f\n", hand_in,
                lib_in);
    std::printf("  output (text with 0xFF)         hand-written %8.1f   libtelnet %8.1f\n",
                hand_out, lib_out);
    const std::size_t queued = 1 << 20;
    double keys_ms = ms_to_take_keys(queued);
    std::printf("  keys sent during the negotiation, %zu KB taken one at a time: %.1f ms\n",
                queued >> 10, keys_ms);
    return a == b && keys_ms >= 0 ? 0 : 1;
}
