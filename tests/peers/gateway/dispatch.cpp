// The clients by address, and a datagram from one opened in the form its
// step uses and handed to the step.
#include "gateway.h"

namespace gw {

std::map<clientKey, client> g_clients;
clientsLock g_clients_lock;

clientKey key_of(const sockaddr_storage &a)
{
    clientKey k{};
    if (a.ss_family == AF_INET) {
        auto *s = reinterpret_cast<const sockaddr_in *>(&a);
        std::memcpy(k.data(), &s->sin_addr, 4);
        std::memcpy(k.data() + 16, &s->sin_port, 2);
    } else if (a.ss_family == AF_INET6) {
        auto *s = reinterpret_cast<const sockaddr_in6 *>(&a);
        std::memcpy(k.data(), &s->sin6_addr, 16);
        std::memcpy(k.data() + 16, &s->sin6_port, 2);
    }
    return k;
}

void handle(client &c, uint8_t *buf, size_t len)
{
    // Built (with trailer), then SA without trailer, then plain text: a
    // retransmission of an earlier step arrives in an earlier form.
    uint8_t work[2048];
    long plain = -1;
    g_wire = len;
    if (c.sa) {
        if (c.built) {
            std::memcpy(work, buf, len);
            plain = unpack_sa(c, work, len, true);
            if (!header_ok(work, plain))
                plain = -1;
        }
        if (plain < 0) {
            std::memcpy(work, buf, len);
            plain = unpack_sa(c, work, len, false);
            if (!header_ok(work, plain))
                plain = -1;
        }
    }
    if (plain < 0) {
        std::memcpy(work, buf, len);
        plain = long(len);
        if (!header_ok(work, plain)) {
            note("in", &c, -1, len, "\"bad\":\"undecodable\"");
            return;
        }
    }
    const uint16_t cmd = be16(work);
    const size_t plen = be16(work + 2);
    const uint8_t *p = work + HDR;
    switch (cmd) {
    case C_HELO:
        on_helo(c, p, plen);
        break;
    case C_I1:
        on_i1(c, p, plen);
        break;
    case C_I2:
        on_i2(c, p, plen);
        break;
    case C_I3:
        on_i3(c, p, plen);
        break;
    case C_CFG:
        on_config(c, p, plen);
        break;
    case C_BUILD:
        on_build(c);
        break;
    case C_DATA:
        if (c.built && !muted())
            on_data(c, work + HDR, plen, work + 5);
        break;
    case C_LOGOUT:
        note("in", &c, C_LOGOUT, plen, "\"event\":\"logout\"");
        g_clients.erase(key_of(c.addr)); // c is gone from here on
        break;
    default:
        note("in", &c, cmd, plen, "");
        break;
    }
}

// A data frame of a built client whose MAC is already known: the common
// case, handled without the client lock (it changes nothing the LAN side
// reads). True when handled; anything else goes through handle().
bool data_without_lock(client &c, const uint8_t *buf, size_t len)
{
    if (!data_ready(c, len) || muted())
        return false;
    uint8_t work[2048];
    return data_opened(c, work, unpack_sa_to(c, buf, len, true, work), len);
}

// Whether a datagram of `len` bytes from c may take that way: c is built
// and its MAC known.
bool data_ready(const client &c, size_t len)
{
    return c.built && c.have_mac && len <= 2048;
}

// The rest of that way for a datagram already opened into `work` (`plain`
// bytes, or -1): a data frame from c's MAC goes on; false for anything else.
bool data_opened(client &c, uint8_t *work, long plain, size_t len)
{
    if (!header_ok(work, plain) || be16(work) != C_DATA)
        return false;
    const size_t plen = be16(work + 2);
    if (plen < 14 || std::memcmp(c.mac, work + HDR + 6, 6) != 0)
        return false;
    g_wire = len;
    on_data(c, work + HDR, plen, work + 5);
    return true;
}
} // namespace gw
