// The caller stack: keys from what the caller typed, line input, a caller
// who is gone, and telnet with a client over a real socket.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iconv.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "caller/cp437.h"
#include "caller/keys.h"
#include "caller/line_editor.h"
#include "caller/scripted_channel.h"
#include "caller/telnet.h"
#include "caller/terminal_channel.h"
#include "caller/terminal_type.h"
#include "caller/wake.h"

using namespace std::string_literals;

namespace
{

// Bytes as hex pairs, "caf\x82" as "63 61 66 82", so that a failed comparison shows control bytes
// and CP437 letters readably.
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a byte from 0x80 up held in a signed char would give a negative
    // index into digits.
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string decoded(const std::string &typed)
{
    caller::key_decoder d;
    std::string keys;
    d.feed(typed, keys);
    // Without this the decoder would still hold an unfinished start, such as a lone Esc or a CP437
    // 0xE1 that could begin a UTF-8 character. Telling it that nothing more comes makes it give
    // those bytes out as they are.
    d.end_of_input(keys);
    return keys;
}

TEST(Keys, FromWhatTheCallerTyped)
{
    struct Case {
        const char *what;
        std::string typed, keys;
    };
    // The decoder is not told the charset. Bytes that form a valid UTF-8 character become its
    // CP437 byte, or '?' when CP437 has none; other bytes pass as they came, so 0xE1 before 'x'
    // stays 0xE1. An escape sequence it knows becomes one control code, an unknown or broken one a
    // single 0x07, and the byte that broke it is kept. The split literals keep a following letter
    // such as 'b' from being read as part of the hex escape.
    const std::vector<Case> cases = {
        {"café in UTF-8", "caf\xc3\xa9", "caf\x82"},
        {"café in CP437", "caf\x82", "caf\x82"},
        {"ß in UTF-8 and CP437", "\xc3\x9f|\xe1", "\xe1|\xe1"},
        {"a character CP437 lacks", "5\xe2\x82\xac", "5?"},
        {"four-byte character", "\xf0\x9f\x98\x80!", "?!"},
        {"CP437 bytes that make no UTF-8 character", "\xb3\xc4\xda", "\xb3\xc4\xda"},
        {"CP437 lead byte then a letter", "\xe1x", "\xe1x"},
        {"CP437 lead byte at the end", "x\xe1", "x\xe1"},
        {"overlong form is not UTF-8", "\xc0\xaf", "\xc0\xaf"},
        {"surrogate is not UTF-8", "\xed\xa0\x80", "\xed\xa0\x80"},
        {"cursor keys", "\x1b[A\x1b[B\x1b[C\x1b[D", "\x10\x0e\x06\x02"},
        {"cursor keys in application mode", "\x1bOA\x1bOD", "\x10\x02"},
        {"with a modifier", "\x1b[1;5C", "\x06"},
        {"editing keys", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[1~\x1b[4~\x1b[H\x1b[F",
         "\x0f\x0b\x1e\x1f\x01\x05\x01\x05"},
        {"F1-F4 of xterm and VT100", "\x1bOP\x1bOS\x1b[11~", "\x11\x14\x11"},
        {"F5-F12", "\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~", "\x15\x16\x1a\x1c\x1d"},
        {"Linux console F1", "\x1b[[A", "\x11"},
        {"keypad in application mode", "\x1bOq\x1bOM", "1\r"},
        {"an unknown sequence", "a\x1b[99~b\x1b[200~c",
         "a\x07"
         "b\x07"
         "c"},
        {"a long sequence leaves nothing behind", "a\x1b[" + std::string(40, '1') + ";2Ab",
         "a\x10"
         "b"},
        {"a sequence broken by a control byte", "\x1b[12\rx", "\x07\rx"},
        {"Esc alone", "\x1b", "\x1b"},
        {"Esc then a key", "\x1bx", "\x1bx"},
        {"CR LF and CR NUL one Enter", "a\r\nb\r\0c\n"s, "a\rb\rc\n"},
        {"CR CR two Enters", "\r\r", "\r\r"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hex(decoded(c.typed)), hex(c.keys)) << c.what;
        // Keys given up front (--input) follow the same rule.
        caller::terminal_options given;
        // With both descriptors at -1 the script is the one source of keys, and a wait of 0
        // returns false once it is used up, which ends the loop below.
        given.in_fd = -1;
        given.out_fd = -1;
        given.script = c.typed;
        caller::terminal_channel channel(given);
        std::string keys;
        while (channel.wait_for_input(0))
            keys += static_cast<char>(channel.poll_key());
        EXPECT_EQ(hex(keys), hex(c.keys)) << c.what << ", given up front";
    }
}

// A sequence or character split over two reads is still one key.
TEST(Keys, SplitOverReads_OneKey)
{
    // Esc [ is held after the first piece; the second completes it with A and leaves 0xC3 waiting,
    // and the third makes that 0x82. The end of input is never announced, so the keys have to come
    // out as soon as they are whole.
    caller::key_decoder d;
    std::string keys;
    d.feed("\x1b[", keys);
    d.feed("A\xc3", keys);
    d.feed("\xa9", keys);
    EXPECT_EQ(hex(keys), "10 82");
}

TEST(LineEditor, EditsWithinTheField)
{
    struct Case {
        const char *what;
        std::string keys; // up to Enter
        // The fields are given by position: {36} sets the length alone, {5, true} also limits the
        // line to digits, and {36, false, true} lets it be cancelled.
        caller::line_editor::rules rules;
        std::string line, echo;
    };
    // Enter ends the line but adds nothing to the echo. Erasing echoes backspace, space,
    // backspace: step left, blank the character, step left again. Keys that are refused, whether
    // past the length or of the wrong kind, leave both the line and the echo as they were.
    const std::vector<Case> cases = {
        {"Backspace erases on the screen too", "Abc\b\r", {36}, "Ab", "Abc\b \b"},
        {"DEL is Backspace", "Ab\x7f\r", {36}, "A", "Ab\b \b"},
        {"Backspace on nothing",
         "\b\x7f"
         "a\r",
         {36},
         "a",
         "a"},
        {"CP437 letters are text", "Zo\x89\r", {36}, "Zo\x89", "Zo\x89"},
        {"the field's length",
         std::string(40, 'x') + "\r",
         {36},
         std::string(36, 'x'),
         std::string(36, 'x')},
        {"keys without a character are passed over",
         "a\x10\x02\x11\x07\xff"
         "b\r",
         {36},
         "ab",
         "ab"},
        {"digits only", "1a2\r", {5, true}, "12", "12"},
    };
    for (const auto &c : cases) {
        caller::scripted_channel echo;
        caller::line_editor e(echo, c.rules);
        auto step = caller::line_editor::step::editing;
        // Keys are numbers from 0 to 255. Where char is signed, a plain 0x89 would arrive as -119
        // and not as the letter.
        for (char k : c.keys)
            step = e.take(static_cast<unsigned char>(k));
        EXPECT_EQ(step, caller::line_editor::step::entered) << c.what;
        EXPECT_EQ(hex(e.line()), hex(c.line)) << c.what;
        EXPECT_EQ(hex(echo.printed()), hex(c.echo)) << c.what;
    }
    caller::scripted_channel echo;
    caller::line_editor::rules cancel{36, false, true};
    caller::line_editor e(echo, cancel);
    EXPECT_EQ(e.take('a'), caller::line_editor::step::editing);
    // Cancelling works with text already in the line; the 'a' typed before does not have to be
    // erased first.
    EXPECT_EQ(e.take(0x04), caller::line_editor::step::cancelled);
}

// Two joined sockets: the channel under test works on ours, the test plays the caller on peer. The
// pair owns both descriptors and -1 means nothing to close. Declare it before the channel, so that
// the channel is destroyed first and never outlives its descriptor.
struct socket_pair {
    int ours = -1, peer = -1;
    socket_pair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            ours = fds[0];
            peer = fds[1];
        }
    }
    ~socket_pair()
    {
        if (ours >= 0)
            ::close(ours);
        if (peer >= 0)
            ::close(peer);
    }
    // A failed ASSERT leaves this function only; the test that called it goes on. The whole text
    // has to go out in one write, so this is meant for amounts the socket can hold unread.
    void send(const std::string &bytes) const
    {
        ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Takes what is already there and does not wait: the loop ends when the socket is empty or
    // closed. Whatever it returns is used up, so a second call shows just what was sent in
    // between.
    std::string received() const
    {
        std::string got;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            got.append(buffer, n);
        return got;
    }
    caller::terminal_options options(bool telnet) const
    {
        caller::terminal_options o;
        o.in_fd = o.out_fd = ours;
        o.telnet = telnet;
        // The client counts as CP437, so bytes go out without conversion and the tests can compare
        // them directly.
        o.utf8 = false;
        return o;
    }
};

// The caller leaves a socket: what is sent after is dropped without a word,
// the keys they sent before still count, and a wait for more ends as a
// hang-up.
TEST(GoneCaller, OutputDropped_AWaitEndsAsAHangUp)
{
    for (bool telnet : {false, true}) {
        socket_pair s;
        caller::terminal_channel channel(s.options(telnet));
        s.send("k");
        ::close(s.peer);
        // The descriptor is closed already. Left in place, its number would be closed again by the
        // destructor, by which time it may belong to something else.
        s.peer = -1;
        // By default a write to a socket whose other end is closed raises SIGPIPE, which would end
        // the whole test program, so the channel has to keep that from happening as well as not
        // throw.
        EXPECT_NO_THROW(channel.send_text("to nobody\n"));
        EXPECT_NO_THROW(channel.send_screen(std::string(1 << 20, 'x')));
        EXPECT_NO_THROW(channel.send_text("and more\n"));
        EXPECT_TRUE(channel.gone());
        EXPECT_TRUE(channel.wait_for_input(1000));
        EXPECT_EQ(channel.poll_key(), 'k');
        // The wait returns true although no key is left. That sends the reader on to poll_key, and
        // there the hang-up is thrown; a false would look like a wait that ran out.
        EXPECT_TRUE(channel.wait_for_input(-1)); // gone: no wait for ever
        EXPECT_THROW(channel.poll_key(), caller::hung_up);
    }
}

// Keys the caller typed stay in the channel for whoever reads next.
TEST(GoneCaller, KeysTypedAhead_StayForTheNextReader)
{
    socket_pair s;
    caller::terminal_channel channel(s.options(false));
    s.send("snw");
    ASSERT_TRUE(channel.wait_for_input(1000));
    EXPECT_EQ(channel.poll_key(), 's');
    EXPECT_EQ(channel.poll_key(), 'n');
    EXPECT_EQ(channel.poll_key(), 'w');
    // -1 means no key at the moment. The caller is still connected here, so this is not the
    // hang-up that the test above expects.
    EXPECT_EQ(channel.poll_key(), -1);
}

// Telnet command bytes. WILL and WONT speak of the sender's own side, DO and DONT of what it wants
// from the other; SB and SE enclose an option's data.
constexpr char IAC = '\xff', WILL = '\xfb', WONT = '\xfc', DO = '\xfd', DONT = '\xfe', SB = '\xfa',
               SE = '\xf0';
const std::string ECHO = "\x01", SGA = "\x03", TTYPE = "\x18", NAWS = "\x1f";

std::string cmd(char verb, const std::string &option)
{
    // The braces make a string of these two characters; with round brackets the same arguments
    // would mean a count and a fill character. cmd(DO, ECHO) gives FF FD 01.
    return std::string{IAC, verb} + option;
}

// The value goes in as given. A 0xFF inside it has to be doubled by whoever calls this, or it
// would be read as the start of a command.
std::string sub(const std::string &option, const std::string &value)
{
    return std::string{IAC, SB} + option + value + std::string{IAC, SE};
}

long long ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// SIGUSR1 as a hang-up: its handler wakes the channel, as the runtime's do.
struct wake_on_usr1 {
    struct sigaction saved {
    };
    wake_on_usr1()
    {
        // The wake has to exist before the handler is installed, since a signal may arrive
        // straight after.
        caller::make_signal_wake();
        // Empty flags mean no SA_RESTART, so a system call that the signal interrupts returns to
        // the channel and is not resumed by the system.
        struct sigaction act {
        };
        act.sa_handler = [](int) { caller::wake_on_signal(); };
        sigemptyset(&act.sa_mask);
        ::sigaction(SIGUSR1, &act, &saved);
    }
    ~wake_on_usr1()
    {
        // Takes a wake nobody has used, which would otherwise cut short the first wait of a later
        // test.
        caller::take_signal_wake();
        ::sigaction(SIGUSR1, &saved, nullptr);
    }
};

// A signal's handler wakes the channel's wait, also when it came just before
// the wait began; once taken, the next wait runs its full time.
TEST(SignalWake, ASignalEndsTheWait_EvenOneJustBeforeIt)
{
    wake_on_usr1 handler;
    socket_pair s;
    caller::terminal_channel channel(s.options(false));
    ::raise(SIGUSR1);
    // raise returns after the handler has run, so the signal is over before the wait starts and
    // cannot interrupt it. What ends the wait is the wake the handler left behind; without it this
    // would last the full 30 seconds.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(channel.wait_for_input(30000));
    EXPECT_LT(ms_since(start), 10000);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(channel.wait_for_input(200));
    // Somewhat less than the 200 ms asked for, to leave room for rounding in the timers.
    EXPECT_GE(ms_since(start), 150);
}

// A caller who stops reading blocks the output; a signal meanwhile gives the
// rest of it up, so that the run can hang up instead of waiting for ever.
TEST(SignalWake, ASignalEndsAWriteToACallerWhoStoppedReading)
{
    wake_on_usr1 handler;
    socket_pair s;
    caller::terminal_channel channel(s.options(false));
    // The signal is aimed at this thread, the one blocked in the write; sent to the process, it
    // could be handled in the other thread.
    pthread_t writer = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::pthread_kill(writer, SIGUSR1);
        // Should the write not end, reading unblocks it and the test fails.
        for (int i = 0; i < 100 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char sink[65536];
        while (!done && ::read(s.peer, sink, sizeof sink) > 0) {
        }
    });
    auto start = std::chrono::steady_clock::now();
    // Far more than a socket holds by default with nobody reading, so the write is still blocked
    // when the signal comes after 200 ms. If it is not given up, the other thread starts reading
    // after ten more seconds, well past the limit of 5000 ms.
    channel.send_screen(std::string(8 << 20, 'x'));
    done = true;
    long long spent = ms_since(start);
    ::shutdown(s.peer, SHUT_RD);
    // The shutdown above ends a read the other thread may be blocked in, so the join returns. The
    // time was taken before it, because the thread may sleep for another 100 ms first.
    signaller.join();
    EXPECT_LT(spent, 5000);
    EXPECT_FALSE(channel.gone()); // the runtime decides what the signal meant
}

TEST(Telnet, Negotiation_AnswersRefusalsAndSilence)
{
    // The four opening questions in their fixed order, twelve bytes: FF FB 01, FF FB 03, FF FD 1F,
    // FF FD 18.
    const std::string asked = cmd(WILL, ECHO) + cmd(WILL, SGA) + cmd(DO, NAWS) + cmd(DO, TTYPE);
    struct Case {
        const char *what;
        std::string answer;
        bool window;
        int columns, rows;
        std::string type;
        std::string then_asked; // what we send after the answer
    };
    // A window size is two 16-bit numbers, high byte first: 00 84 00 2B is 132 by 43, and 00 FF FF
    // 00 18 is 255 by 24 once the doubled FF is taken as one. The s after these literals keeps
    // their zero bytes, at which a plain C string would end.
    const std::vector<Case> cases = {
        {"a BBS client agrees to everything",
         cmd(DO, ECHO) + cmd(DO, SGA) + cmd(WILL, NAWS) + sub(NAWS, "\x00\x84\x00\x2b"s) +
             cmd(WILL, TTYPE) + sub(TTYPE, "\x00SyncTERM"s),
         true, 132, 43, "SyncTERM", sub(TTYPE, "\x01")},
        {"a width of 255 comes doubled",
         cmd(DO, ECHO) + cmd(DO, SGA) + cmd(WILL, NAWS) + sub(NAWS, "\x00\xff\xff\x00\x18"s) +
             cmd(WONT, TTYPE),
         true, 255, 24, "", ""},
        {"a client that refuses all",
         cmd(DONT, ECHO) + cmd(DONT, SGA) + cmd(WONT, NAWS) + cmd(WONT, TTYPE), false, 0, 0, "",
         ""},
    };
    for (const auto &c : cases) {
        socket_pair s;
        caller::terminal_channel channel(s.options(true));
        // The answers are in the socket before the questions are asked. The channel reads them in
        // order like any others, which saves the test a second thread.
        s.send(c.answer + "hi");
        auto start = std::chrono::steady_clock::now();
        channel.negotiate(5000);
        EXPECT_LT(ms_since(start), 4000) << c.what << ": every question answered, no wait";
        std::string sent = s.received();
        EXPECT_EQ(hex(sent.substr(0, asked.size())), hex(asked)) << c.what;
        EXPECT_NE(sent.find(c.then_asked), std::string::npos) << c.what << ": " << hex(sent);
        // An ASSERT, because the lines below read the window and must not do so when there is
        // none.
        ASSERT_EQ(channel.window().has_value(), c.window) << c.what;
        if (c.window) {
            EXPECT_EQ(channel.window()->columns, c.columns) << c.what;
            EXPECT_EQ(channel.window()->rows, c.rows) << c.what;
        }
        EXPECT_EQ(channel.terminal_type(), c.type) << c.what;
        // keys typed with the answers are kept
        EXPECT_EQ(channel.poll_key(), 'h') << c.what;
        EXPECT_EQ(channel.poll_key(), 'i') << c.what;
    }
}

TEST(Telnet, AClientThatNeverAnswers_WaitIsBounded)
{
    socket_pair s;
    caller::terminal_channel channel(s.options(true));
    auto start = std::chrono::steady_clock::now();
    channel.negotiate(300);
    long long spent = ms_since(start);
    EXPECT_GE(spent, 250);
    EXPECT_LT(spent, 3000);
    EXPECT_FALSE(channel.window());
    EXPECT_EQ(channel.terminal_type(), "");
    channel.send_text("still here\n");
    // The channel stays usable after the silence, and a plain line feed goes out as CR LF.
    EXPECT_NE(s.received().find("still here\r\n"), std::string::npos);
}

// A door's client may ask on its own; the options a BBS agrees to are
// agreed again, others refused, and the data around them stays data.
TEST(Telnet, ClientsOwnRequests_AnsweredAndTakenOutOfTheKeys)
{
    socket_pair s;
    caller::terminal_channel channel(s.options(true));
    // FF FF is one data byte 0xFF, while FF F1 is a command of two bytes with no option after it:
    // taking a third would swallow the 'e'.
    s.send("a" + cmd(DO, ECHO) + "b" + cmd(DO, "\x05") + "c" + cmd(WILL, "\x27") + "\xff\xff" +
           "d\xff\xf1" + "e");
    std::string keys;
    while (channel.wait_for_input(200)) {
        int k = channel.poll_key();
        // The -1 for no key must not be added: cast to char it would look like the real 0xFF
        // expected below.
        if (k >= 0)
            keys += static_cast<char>(k);
    }
    EXPECT_EQ(hex(keys), hex("abc\xff"
                             "de"));
    // A DO is refused with WONT and a WILL with DONT. Reading the answers here also empties the
    // socket, so the last check sees nothing but the text, with its 0xFF doubled.
    std::string answers = s.received();
    EXPECT_NE(answers.find(cmd(WILL, ECHO)), std::string::npos) << hex(answers);
    EXPECT_NE(answers.find(cmd(WONT, "\x05")), std::string::npos) << hex(answers);
    EXPECT_NE(answers.find(cmd(DONT, "\x27")), std::string::npos) << hex(answers);
    channel.send_text("x\xffy");
    EXPECT_EQ(hex(s.received()), hex("x\xff\xffy"));
}

// A subnegotiation is taken only whole and only for an option we take:
// compression we never offered stays compressed bytes (nothing inflates
// them), and an overlong or foreign one is dropped without a byte of it
// reaching the keys, however the reads cut it.
TEST(Telnet, SubnegotiationsWeDoNotTake_DroppedWhole)
{
    const std::string COMPRESS2 = "\x56";
    const std::string deflated = "\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15"; // "hello"
    struct Case {
        const char *what;
        std::string sent, data, type;
    };
    // The 3000 bytes of 0xFF are an even number, so they read as 1500 pairs and the closing FF F0
    // still ends the subnegotiation; with an odd number the last one would pair up with the FF of
    // the end. An overlong type is dropped, not cut short, so the type stays empty. The vt100 case
    // shows that a type is taken without a WILL before it.
    const std::vector<Case> cases = {
        {"compression nobody offered", "a" + sub(COMPRESS2, "") + deflated + "b",
         "a" + deflated + "b", ""},
        {"compression announced first", cmd(WILL, COMPRESS2) + sub(COMPRESS2, "") + "xyz", "xyz",
         ""},
        {"an overlong terminal type",
         cmd(WILL, TTYPE) + sub(TTYPE, "\x00"s + std::string(20000, 'X')) + "hi", "hi", ""},
        {"an overlong one with 0xFF in it", sub(TTYPE, "\x00"s + std::string(3000, '\xff')) + "hi",
         "hi", ""},
        {"an option we do not take", "a" + sub("\x27", "abc") + "d", "ad", ""},
        {"a terminal type that fits", cmd(WILL, TTYPE) + sub(TTYPE, "\x00xterm"s) + "k", "k",
         "xterm"},
        {"IAC IAC around it", "\xff\xff" + sub(TTYPE, "\x00vt100"s) + "\xff\xff", "\xff\xff",
         "vt100"},
    };
    // Reads of one byte part every FF from the byte after it, and reads of seven cut at changing
    // places, so the filter has to carry its state from one call to the next.
    for (const auto &c : cases)
        for (std::size_t read : {c.sent.size(), std::size_t{1}, std::size_t{7}}) {
            caller::telnet_filter filter;
            std::string data;
            for (std::size_t at = 0; at < c.sent.size(); at += read)
                filter.receive(std::string_view(c.sent).substr(at, read), data);
            EXPECT_EQ(hex(data), hex(c.data)) << c.what << ", reads of " << read;
            EXPECT_EQ(filter.terminal_type(), c.type) << c.what << ", reads of " << read;
        }
}

// Converts one piece with iconv; false when it does not convert whole.
bool through_iconv(const char *to, const char *from, std::string in, std::string &out)
{
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    // Room for one converted character, which is how the tests use this. Longer output would not
    // fit, and iconv would then report an error.
    char buffer[16];
    char *src = in.data(), *dst = buffer;
    size_t left = in.size(), room = sizeof buffer;
    bool whole = ::iconv(cd, &src, &left, &dst, &room) != static_cast<size_t>(-1) && left == 0;
    ::iconv_close(cd);
    out.assign(buffer, static_cast<size_t>(dst - buffer));
    return whole;
}

// For characters from 0x80 to 0xFFFF: two bytes below 0x800, otherwise three. U+20AC gives E2 82
// AC. Below 0x80 the result would be an overlong form, so callers start above that.
std::string utf8_of(unsigned u)
{
    std::string s;
    if (u < 0x800) {
        s += static_cast<char>(0xC0 | u >> 6);
    } else {
        s += static_cast<char>(0xE0 | u >> 12);
        s += static_cast<char>(0x80 | (u >> 6 & 0x3F));
    }
    s += static_cast<char>(0x80 | (u & 0x3F));
    return s;
}

// The fixed table gives what glibc's iconv gives, both ways: every byte,
// and every character of the basic plane that CP437 has (or lacks).
TEST(Cp437, SameAsIconv)
{
    for (int b = 0; b < 256; ++b) {
        std::string byte(1, static_cast<char>(b)), utf8;
        ASSERT_TRUE(through_iconv("UTF-8", "CP437", byte, utf8)) << b;
        EXPECT_EQ(hex(caller::cp437_to_utf8(byte)), hex(utf8)) << b;
        if (b >= 0x80) {
            EXPECT_EQ(hex(std::string(caller::cp437_glyph(static_cast<unsigned char>(b)))),
                      hex(utf8))
                << b;
        }
        // Back again to the same byte, which also shows that no two bytes share a character.
        char back = 0;
        EXPECT_TRUE(caller::utf8_char_to_cp437(utf8, back)) << b;
        EXPECT_EQ(static_cast<unsigned char>(back), b) << b;
    }
    for (unsigned u = 0x80; u < 0x10000; ++u) {
        // Surrogates are not characters and have no valid UTF-8 form, so there is nothing to
        // compare.
        if (u >= 0xD800 && u < 0xE000)
            continue;
        std::string cp437;
        bool has = through_iconv("CP437", "UTF-8", utf8_of(u), cp437);
        char ours = 0;
        ASSERT_EQ(caller::utf8_char_to_cp437(utf8_of(u), ours), has) << std::hex << u;
        if (has) {
            EXPECT_EQ(hex(std::string(1, ours)), hex(cp437)) << std::hex << u;
        }
    }
}

TEST(TerminalType, PicksTheCharset)
{
    struct Case {
        const char *type;
        const char *charset; // null: cannot tell
    };
    // Upper and lower case make no difference. A type such as vt100 says nothing about the
    // charset, so the answer there is none at all and not a default.
    const Case cases[] = {
        {"SyncTERM", "cp437"}, {"syncterm", "cp437"},     {"NetRunner", "cp437"},
        {"ansi-bbs", "cp437"}, {"ANSI", "cp437"},         {"XTERM-256COLOR", "utf8"},
        {"xterm", "utf8"},     {"tmux-256color", "utf8"}, {"screen", "utf8"},
        {"linux", "utf8"},     {"vt100", nullptr},        {"", nullptr},
        {"dumb", nullptr},
    };
    for (const auto &c : cases) {
        auto got = caller::charset_of_terminal(c.type);
        // value_or turns a missing answer into an ordinary mismatch, so an empty optional is not
        // read. In the other branch *got is evaluated only when the check has failed, and then it
        // holds a value.
        if (c.charset)
            EXPECT_EQ(got.value_or("none"), c.charset) << c.type;
        else
            EXPECT_FALSE(got) << c.type << " gave " << *got;
    }
}

} // namespace
