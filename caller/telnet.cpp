#include "caller/telnet.h"

#include <libtelnet.h>

namespace caller
{

namespace
{

// The options we agree to, whoever asks first. ECHO and SGA on our side make
// character mode, NAWS and TTYPE on theirs tell us the terminal; BINARY both
// ways keeps what a BBS package may already have agreed for its door.
const telnet_telopt_t options[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT}, {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},   {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO}, {-1, 0, 0},
};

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

telnet_filter::telnet_filter() : telnet_(telnet_init(options, on_event, 0, this)) {}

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
        waiting_ &= ~(question_of(e.neg.telopt) & (echo | sga));
        break;
    case TELNET_EV_WILL:
        // They will say: for the terminal type we must still ask.
        if (e.neg.telopt == TELNET_TELOPT_TTYPE)
            telnet_ttype_send(telnet_);
        break;
    case TELNET_EV_WONT:
        waiting_ &= ~(question_of(e.neg.telopt) & (naws | ttype));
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

void telnet_filter::receive(std::string_view bytes, std::string &data)
{
    data_ = &data;
    telnet_recv(telnet_, bytes.data(), bytes.size());
    data_ = nullptr;
}

void telnet_filter::send(std::string_view bytes)
{
    telnet_send(telnet_, bytes.data(), bytes.size());
}

void telnet_filter::start_negotiation()
{
    waiting_ = echo | sga | naws | ttype;
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_NAWS);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_TTYPE);
}

} // namespace caller
