#include "caller/telnet.h"

#include <libtelnet.h>

namespace caller
{

namespace
{

// The options we agree to, whoever asks first. ECHO and SGA on our side make
// character mode, NAWS and TTYPE on theirs tell us the terminal; BINARY both
// ways keeps what a BBS package may already have agreed for its door.
bool ours(unsigned char option)
{
    return option == TELNET_TELOPT_ECHO || option == TELNET_TELOPT_SGA ||
           option == TELNET_TELOPT_BINARY;
}

bool theirs(unsigned char option)
{
    return option == TELNET_TELOPT_SGA || option == TELNET_TELOPT_NAWS ||
           option == TELNET_TELOPT_TTYPE || option == TELNET_TELOPT_BINARY;
}

// A window size or a terminal type is far shorter; more is somebody's
// attempt to get past the buffers.
constexpr std::size_t longest_subnegotiation = 512;

enum question : unsigned { echo = 1, sga = 2, naws = 4, ttype = 8 };

unsigned question_of(unsigned char option)
{
    switch (option) {
    case TELNET_TELOPT_ECHO:
        return echo;
    case TELNET_TELOPT_SGA:
        return sga;
    case TELNET_TELOPT_NAWS:
        return naws;
    case TELNET_TELOPT_TTYPE:
        return ttype;
    default:
        return 0;
    }
}

} // namespace

// libtelnet parses, escapes and reads subnegotiations; the negotiation is
// ours (its proxy mode), since its own says nothing of a refusal to what we
// asked, and a client that refuses must not cost the caller a wait.
telnet_filter::telnet_filter() : telnet_(telnet_init(nullptr, on_event, TELNET_FLAG_PROXY, this)) {}

telnet_filter::~telnet_filter()
{
    telnet_free(telnet_);
}

void telnet_filter::on_event(telnet_t *, telnet_event_t *event, void *self)
{
    static_cast<telnet_filter *>(self)->event(*event);
}

void telnet_filter::event(const telnet_event_t &e)
{
    switch (e.type) {
    case TELNET_EV_DATA:
        if (data_)
            data_->append(e.data.buffer, e.data.size);
        break;
    case TELNET_EV_SEND:
        output_.append(e.data.buffer, e.data.size);
        break;
    case TELNET_EV_DO:
    case TELNET_EV_DONT:
        answer_for_us(e.neg.telopt, e.type == TELNET_EV_DO);
        break;
    case TELNET_EV_WILL:
    case TELNET_EV_WONT:
        answer_for_them(e.neg.telopt, e.type == TELNET_EV_WILL);
        break;
    case TELNET_EV_SUBNEGOTIATION:
        if (e.sub.telopt == TELNET_TELOPT_NAWS && e.sub.size == 4) {
            auto byte = [&](int i) { return static_cast<unsigned char>(e.sub.buffer[i]); };
            window_ = window_size{byte(0) << 8 | byte(1), byte(2) << 8 | byte(3)};
            waiting_ &= ~naws;
        }
        break;
    case TELNET_EV_TTYPE:
        if (e.ttype.cmd == TELNET_TTYPE_IS && e.ttype.name) {
            if (terminal_type_.empty())
                terminal_type_ = e.ttype.name;
            waiting_ &= ~ttype;
        }
        break;
    default: // other commands, warnings and errors: the data goes on
        break;
    }
}

// The peer asks us to (or not to) use option: agreed once, refused always;
// a state already in force is not confirmed again, so no two ends loop.
void telnet_filter::answer_for_us(unsigned char option, bool yes)
{
    bool asked = asked_us_[option];
    asked_us_[option] = false;
    waiting_ &= ~(question_of(option) & (echo | sga));
    if (yes && !ours(option)) {
        telnet_negotiate(telnet_, TELNET_WONT, option);
    } else if (yes != us_[option]) {
        us_[option] = yes;
        if (!asked)
            telnet_negotiate(telnet_, yes ? TELNET_WILL : TELNET_WONT, option);
    }
}

void telnet_filter::answer_for_them(unsigned char option, bool yes)
{
    bool asked = asked_them_[option];
    asked_them_[option] = false;
    if (!yes)
        waiting_ &= ~(question_of(option) & (naws | ttype));
    if (yes && !theirs(option)) {
        telnet_negotiate(telnet_, TELNET_DONT, option);
        return;
    }
    if (yes != them_[option]) {
        them_[option] = yes;
        if (!asked)
            telnet_negotiate(telnet_, yes ? TELNET_DO : TELNET_DONT, option);
        // They will say: the terminal type must still be asked for.
        if (yes && option == TELNET_TELOPT_TTYPE)
            telnet_ttype_send(telnet_);
    }
}

void telnet_filter::receive(std::string_view bytes, std::string &data)
{
    data_ = &data;
    std::size_t start = 0; // bytes from here on go to libtelnet as they are
    auto pass = [&](std::size_t end) {
        if (end > start)
            telnet_recv(telnet_, bytes.data() + start, end - start);
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        switch (framing_) {
        case framing::data:
            if (c == TELNET_IAC) { // held until we know whether SB follows
                pass(i);
                start = i + 1;
                framing_ = framing::iac;
            }
            break;
        case framing::iac:
            if (c == TELNET_SB) {
                framing_ = framing::sub_option;
            } else {
                telnet_recv(telnet_, "\xff", 1);
                start = i;
                framing_ = c >= TELNET_WILL && c <= TELNET_DONT ? framing::verb : framing::data;
            }
            break;
        case framing::verb: // the option byte, whatever it is
            framing_ = framing::data;
            break;
        case framing::sub_option:
            sub_option_ = c;
            sub_.clear();
            sub_dropped_ = false;
            framing_ = framing::sub;
            break;
        case framing::sub:
        case framing::sub_iac:
            if (framing_ == framing::sub && c == TELNET_IAC) {
                framing_ = framing::sub_iac;
                break;
            }
            if (framing_ == framing::sub_iac && c == TELNET_SE) {
                end_subnegotiation();
                start = i + 1;
                framing_ = framing::data;
                break;
            }
            if (framing_ == framing::sub_iac) {
                sub_dropped_ |= c != TELNET_IAC; // IAC IAC is a 0xFF in it; else broken
                sub_ += static_cast<char>(TELNET_IAC);
                framing_ = framing::sub;
            }
            if (sub_.size() >= longest_subnegotiation)
                sub_dropped_ = true;
            if (!sub_dropped_)
                sub_ += static_cast<char>(c);
            break;
        }
    }
    if (framing_ == framing::data || framing_ == framing::verb)
        pass(bytes.size());
    data_ = nullptr;
}

void telnet_filter::end_subnegotiation()
{
    if (sub_dropped_ || !theirs(sub_option_))
        return;
    std::string whole = {static_cast<char>(TELNET_IAC), static_cast<char>(TELNET_SB),
                         static_cast<char>(sub_option_)};
    whole += sub_;
    whole += {static_cast<char>(TELNET_IAC), static_cast<char>(TELNET_SE)};
    telnet_recv(telnet_, whole.data(), whole.size());
    sub_.clear();
}

void telnet_filter::send(std::string_view bytes)
{
    telnet_send(telnet_, bytes.data(), bytes.size());
}

void telnet_filter::start_negotiation()
{
    waiting_ = echo | sga | naws | ttype;
    for (unsigned char option : {TELNET_TELOPT_ECHO, TELNET_TELOPT_SGA}) {
        asked_us_[option] = true;
        telnet_negotiate(telnet_, TELNET_WILL, option);
    }
    for (unsigned char option : {TELNET_TELOPT_NAWS, TELNET_TELOPT_TTYPE}) {
        asked_them_[option] = true;
        telnet_negotiate(telnet_, TELNET_DO, option);
    }
}

} // namespace caller
