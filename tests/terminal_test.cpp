// The terminal channel: what the caller's terminal receives, what becomes a
// key, telnet on a socket, and the tty given back as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "caller/terminal_channel.h"
#include "caller/text.h"
#include "testkit/bbshost_process.h"
#include "testkit/harness.h"

using namespace std::string_literals;

namespace
{

// Makes control bytes readable so that a failed comparison can be read in the test log. ESC
// becomes "<ESC>" and other bytes below 0x20 their decimal value, so "\r\n" prints as "<13><10>".
// Bytes from 0x20 up, including 0x7F and the high CP437 or UTF-8 bytes, are copied unchanged.
std::string shown(const std::string &bytes)
{
    std::string out;
    // The loop variable has to be unsigned. With a signed char, 0xC9 would be -55, pass the test
    // for less than 0x20 and print as a number.
    for (unsigned char c : bytes) {
        if (c == 0x1b)
            out += "<ESC>";
        else if (c < 0x20)
            out += "<" + std::to_string(c) + ">";
        else
            out += static_cast<char>(c);
    }
    return out;
}

TEST(Terminal, TranslatesCallerText_ForTheTerminal)
{
    struct Case {
        const char *what;
        std::string text;
        bool utf8, ansi;
        std::string sent;
    };
    // Several literals are split because a hex escape takes every hex digit that follows: "\x01a"
    // would be the single byte 0x1A. In the expected text a colour code becomes a full SGR
    // sequence starting with a reset, while an ESC found in the data comes out as a visible glyph,
    // or as a dot for a CP437 caller, so it can't start a sequence on the terminal.
    const std::vector<Case> cases = {
        {"colour codes",
         "\x01"
         "a\x04"
         "b\x07"
         "c",
         true, true, "\x1b[0;1;33ma\x1b[0;36mb\x1b[0mc"},
        {"colour codes without ANSI",
         "\x01"
         "a\x05"
         "b",
         true, false, "ab"},
        {"clear and home", "\x0cX", true, true, "\x1b[0m\x1b[2J\x1b[HX"},
        {"clear without ANSI", "\x0cX", false, false, "\r\n\x0cX"},
        {"new line as CR LF", "a\nb", false, true, "a\r\nb"},
        {"CP437 box to UTF-8", "\xc9\xcd\xbb", true, true, "╔═╗"},
        {"CP437 raw for a CP437 caller", "\xc9\xcd\xbb", false, true, "\xc9\xcd\xbb"},
        {"CP437 letters and 0xFF", "\x82\x9b\xe1\xff", true, true, "é¢ß\u00a0"},
        {"ESC [ 2 J from a name", "A\x1b[2JB", true, true, "A←[2JB"},
        {"ESC [ 2 J to a CP437 caller", "A\x1b[2JB", false, true, "A.[2JB"},
        {"OSC title ended by ST", "\x1b]0;owned\x1b\\", true, true, "←]0;owned←\\"},
        {"other controls from data", "\x08\x0b\x0d\x0e\x1a\x7f", true, true, "◘♂♪♫→⌂"},
        {"C1 CSI byte stays a glyph",
         "\x9b"
         "2J",
         true, true, "¢2J"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shown(caller::translate_caller_text(c.text, c.utf8, c.ansi)), shown(c.sent))
            << c.what;
}

TEST(Terminal, ScreenFile_PassesThroughToItsEndMark)
{
    // Unlike caller text, a screen keeps its own ESC sequences. Output stops at the 0x1A byte, so
    // neither that byte nor the SAUCE text after it is sent. The box characters are still
    // converted when the second argument asks for UTF-8.
    std::string screen = "\x1b[1;33m\xc9\xcd\xbb\r\n\x1b[0m\x1aSAUCE00 junk";
    EXPECT_EQ(shown(caller::translate_screen(screen, true)), shown("\x1b[1;33m╔═╗\r\n\x1b[0m"));
    EXPECT_EQ(shown(caller::translate_screen(screen, false)),
              shown("\x1b[1;33m\xc9\xcd\xbb\r\n\x1b[0m"));
}

// Everything the channel gives as keys until the input pauses.
std::string keys_of(caller::terminal_channel &channel)
{
    std::string keys;
    // The loop ends at the first wait that brings no input. A wait can succeed without yielding a
    // key, for example when only telnet negotiation arrived, so a negative result from poll_key is
    // skipped instead of ending the loop.
    while (channel.wait_for_input(200)) {
        int key = channel.poll_key();
        if (key >= 0)
            keys += static_cast<char>(key);
    }
    return keys;
}

TEST(Terminal, Keys_AsTheCallerMeantThem)
{
    struct Case {
        const char *what;
        bool telnet, utf8;
        std::string sent, keys;
    };
    // The s suffix matters on literals holding a NUL: without it the string would be built from a
    // char pointer and stop at the first zero byte. In "a\r\0b\r\nc" the NUL and the LF are each
    // swallowed after their CR, leaving a, CR, b, CR, c. In the subnegotiation case the first two
    // of the three 0xFF bytes are an escaped data byte, and the third begins the IAC SE that ends
    // it, so only z is a key.
    const std::vector<Case> cases = {
        {"telnet negotiation and subnegotiation skipped", true, false,
         "\xff\xfd\x01"
         "a\xff\xfb\x03"
         "b\xff\xfa\x18\x00VT100\xff\xf0"
         "c"s,
         "abc"},
        {"telnet IAC IAC is the byte 0xFF", true, false, "x\xff\xffy", "x\xffy"},
        {"telnet IAC SE inside a subnegotiation value", true, false,
         "\xff\xfa\x18\xff\xff\xff\xf0z", "z"},
        {"telnet CR NUL and CR LF one Enter", true, false, "a\r\0b\r\nc"s, "a\rb\rc"},
        {"two-byte telnet command", true, false,
         "a\xff\xf1"
         "b",
         "ab"},
        {"tty CR alone", false, true, "a\rb", "a\rb"},
        {"UTF-8 letters read as CP437", false, true, "é ß", "\x82 \xe1"},
        {"a character CP437 lacks is a question mark", false, true, "a€b", "a?b"},
        {"Esc alone is a key", false, true, "\x1b", "\x1b"},
        {"CP437 caller's bytes raw", false, false, "\x82\xe1", "\x82\xe1"},
    };
    for (const auto &c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        caller::terminal_options o;
        o.in_fd = o.out_fd = pair[0];
        o.telnet = c.telnet;
        o.utf8 = c.utf8;
        {
            // The inner scope destroys the channel before its descriptor is closed below.
            caller::terminal_channel channel(o);
            ASSERT_EQ(::write(pair[1], c.sent.data(), c.sent.size()),
                      static_cast<ssize_t>(c.sent.size()));
            EXPECT_EQ(shown(keys_of(channel)), shown(c.keys)) << c.what;
        }
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

TEST(Terminal, TelnetOutput_DoublesFF)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    caller::terminal_options o;
    o.in_fd = o.out_fd = pair[0];
    o.telnet = true;
    o.utf8 = false;
    {
        caller::terminal_channel channel(o);
        // With utf8 off, 0xFF goes out as a raw byte, which telnet would read as IAC unless
        // doubled. Both send_text and send_screen have to do this.
        channel.send_text("a\xff"
                          "b\n");
        channel.send_screen("\xff");
    }
    char got[64];
    // The read doesn't block, so missing output shows up as a failed comparison, not a hang. The
    // exact match also requires that creating and destroying the channel add no bytes of their
    // own.
    ssize_t n = ::recv(pair[1], got, sizeof got, MSG_DONTWAIT);
    EXPECT_EQ(std::string(got, n > 0 ? n : 0), "a\xff\xff"
                                               "b\r\n\xff\xff");
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(Terminal, CallerHangsUp_EndsTheWait)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    caller::terminal_options o;
    o.in_fd = o.out_fd = pair[0];
    caller::terminal_channel channel(o);
    // The byte is queued before the other end closes, so it can still be read afterwards; the
    // hang-up is reported only once it has been taken.
    ASSERT_EQ(::write(pair[1], "k", 1), 1);
    ::close(pair[1]);
    EXPECT_TRUE(channel.wait_for_input(1000));
    EXPECT_EQ(channel.poll_key(), 'k'); // what came before the hang-up still counts
    EXPECT_THROW(channel.poll_key(), caller::hung_up);
    // Writing to a closed peer must neither throw nor end the test process through SIGPIPE, even
    // for a megabyte of text.
    EXPECT_NO_THROW(channel.send_text(std::string(1 << 20, 'x')));
    ::close(pair[0]);
}

bool raw(int fd)
{
    termios t;
    ::tcgetattr(fd, &t);
    // True only when echo and line mode are both off and Enter arrives as CR, not turned into LF.
    return !(t.c_lflag & (ECHO | ICANON)) && !(t.c_iflag & ICRNL);
}

bool cooked(int fd)
{
    termios t;
    ::tcgetattr(fd, &t);
    // Tests each flag on its own, so this is not the opposite of raw(): a tty with echo back but
    // ICRNL still off satisfies neither, and a partial restore is caught.
    return (t.c_lflag & ECHO) && (t.c_lflag & ICANON) && (t.c_iflag & ICRNL) && (t.c_oflag & OPOST);
}

// A plug-in process holds the tty in raw mode and ends in one of the ways a
// process ends; the tty must come back as it was.
TEST(Terminal, Tty_GivenBackHoweverTheRunEnds)
{
    struct Case {
        const char *what;
        int signal; // 0: the run ends as usual
    };
    const std::vector<Case> cases = {
        {"normal end", 0}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};
    for (const auto &c : cases) {
        int master, slave;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_TRUE(cooked(slave)) << c.what;
        // The child uses ready to say the channel is up, and the parent uses go_on to let it
        // finish. Both pipes are made before the fork so that each process has them.
        int ready[2], go_on[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go_on), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            caller::terminal_options o;
            o.in_fd = o.out_fd = slave;
            {
                // The inner scope is what runs the destructor on a normal end, since _exit below
                // runs none.
                caller::terminal_channel channel(o);
                channel.send_text("\x01hello\n");
                (void)!::write(ready[1], "r", 1);
                char any;
                (void)!::read(go_on[0], &any, 1); // a signal may end us here
            }
            ::_exit(0);
        }
        char any;
        // Blocks until the child has built its channel; checking for raw mode sooner would race
        // with it.
        ASSERT_EQ(::read(ready[0], &any, 1), 1) << c.what;
        // Terminal settings belong to the tty, not to a descriptor, so the parent sees through its
        // own copy what the child changed.
        EXPECT_TRUE(raw(slave)) << c.what;
        if (c.signal)
            ::kill(pid, c.signal);
        else
            EXPECT_EQ(::write(go_on[1], "g", 1), 1);
        // The child must be reaped before the last check, so that whatever it does to the tty
        // while ending is finished.
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The child has to die of the signal itself. A handler that restored the tty and then
        // exited with a code would fail here.
        if (c.signal)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.what;
        else
            EXPECT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_TRUE(cooked(slave)) << c.what;
        for (int fd : {master, slave, ready[0], ready[1], go_on[0], go_on[1]})
            ::close(fd);
    }
}

// Pads the name with NULs to a fixed 64 bytes, so joined records start at 0, 64 and so on. A
// longer name would be cut.
std::string online_record(const std::string &name)
{
    std::string r = name;
    r.resize(64, '\0');
    return r;
}

// A door on a telnet socket, through bbshost run and DOOR32.SYS: what the
// plug-in prints arrives on the socket with 0xFF doubled, and the caller's
// telnet commands never reach host_input.
TEST(TerminalSocket, DoorOnTelnet_OutputEscapedInputFiltered)
{
    harness::temp_bbs bbs;
    bbs.write("PB/ONLINE.PRO", online_record("Test Player") + online_record("B\xff"
                                                                            "B"));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // All input is queued before the door starts. Telnet commands split the message in two places,
    // "hi", " th" and "ere", so the text is whole only if they are removed in mid-line.
    std::string caller = "\xff\xfd\x01\xff\xfb\x03"      // DO ECHO, WILL SGA
                         "\xff\xfa\x18\x00VT100\xff\xf0" // terminal type
                         "y"                             // send a message
                         "hi\xff\xf1 th\xff\xfb\x1f"     // NOP, WILL NAWS
                         "ere\r\n"
                         "2\r\0"s;
    ASSERT_EQ(::write(pair[0], caller.data(), caller.size()), static_cast<ssize_t>(caller.size()));
    std::string trace = bbs.native("trace.txt");
    process::invocation p;
    p.args = {"run",      "--dropfile", JOIN_FIXTURES_DIR "/dropfiles/door32-telnet-handle8.sys",
              "--config", "/dev/null",  "--nodes",
              "2",        "--drive",    "C=" + bbs.root(),
              "--trace",  trace,        "--",
              "joinsend", "C:\\JOIN"};
    // The door gets its end of the socket as descriptor 8, matching the handle8 in the drop file's
    // name.
    p.fds = {{pair[1], 8}};
    process::result r = process::run(p);
    ::close(pair[1]);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    std::string sent;
    char buffer[4096];
    ssize_t n;
    // The process has ended by now, so everything it sent is already queued and the loop can drain
    // it without blocking.
    while ((n = ::recv(pair[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        sent.append(buffer, n);
    ::close(pair[0]);
    EXPECT_NE(sent.find(" B\xff\xff"
                        "B "),
              std::string::npos)
        << shown(sent);
    EXPECT_EQ(r.out, ""); // nothing of the caller's on stdout
    std::string lines = bbs.read("trace.txt").value_or("");
    EXPECT_NE(lines.find("host_input(60, 0x80) = \"hi there\"\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("host_input(1, 0x83) = \"2\"\n"), std::string::npos) << lines;
    std::string message = bbs.read("JOIN/IN_MSG1.2").value_or("<none>");
    // The text starts at offset 39: 11 characters of name, 25 spaces of padding and 3 more spaces.
    // The 8 characters of "hi there" follow.
    EXPECT_EQ(message.substr(0, 39 + 8), "Test Player" + std::string(25, ' ') + "   hi there")
        << shown(message);
}

} // namespace

namespace
{

// A door's caller who has hung up before joinoff runs: its words to them
// are dropped, and every other node still gets the log-off notice.
TEST(TerminalSocket, CallerGoneBeforeJoinoff_EveryLogoffWritten)
{
    harness::temp_bbs bbs;
    // The same name is joined on two nodes, so a run that stopped at the first failed write to the
    // caller could leave one of them without its notice.
    bbs.write("JOIN/JOINED1.2", harness::name_field("Test Player"));
    bbs.write("JOIN/JOINED1.3", harness::name_field("Test Player"));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[0]); // the caller is gone
    process::invocation p;
    p.args = {"run",      "--dropfile", JOIN_FIXTURES_DIR "/dropfiles/door32-telnet-handle8.sys",
              "--config", "/dev/null",  "--nodes",
              "3",        "--drive",    "C=" + bbs.root(),
              "--",       "joinoff",    "C:\\JOIN"};
    p.fds = {{pair[1], 8}};
    process::result r = process::run(p);
    ::close(pair[1]);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(bbs.exists("JOIN/JOINED1.2"));
    EXPECT_FALSE(bbs.exists("JOIN/JOINED1.3"));
    // A file that was not written reads as an empty optional, which never equals the expected
    // field.
    EXPECT_EQ(bbs.read("JOIN/LOGOFF1.2"), harness::name_field("Test Player"));
    EXPECT_EQ(bbs.read("JOIN/LOGOFF1.3"), harness::name_field("Test Player"));
}

} // namespace
