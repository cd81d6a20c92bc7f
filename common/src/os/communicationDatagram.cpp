// communicationGateway and communicationUDP: the datagram sockets.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/logger.h"
#include "os/communication.h"

namespace {

uint16_t local_port_of(int fd)
{
    sockaddr_storage sa;
    socklen_t len = sizeof sa;
    if (fd <= 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return 0;
    if (sa.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(&sa)->sin_port;
    if (sa.ss_family == AF_INET6)
        return reinterpret_cast<const sockaddr_in6 *>(&sa)->sin6_port;
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// communicationGateway

bool communicationGateway::create(uint32_t family)
{
    if (!_create_socket(family, SOCK_DGRAM, 0)) {
        OLOG(_fail_level(LL_E), LM_GW, "can not create socket.");
        return false;
    }
    _set_socket_buffer(BIG_SOCKET_BUFFER, BIG_SOCKET_BUFFER);
    return true;
}

commResult communicationGateway::send_message(const ipAddress &address, uint16_t port, const void *buffer,
                                       uint32_t length, waitTimeout wait)
{
    socketState state;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        state = _wait_send_to(address, port, buffer, length, wait);
    }
    OLOG(LL_O, LM_GW, "send data by gateway socket to [%s] : %d, length=%d state=%d",
         ip_to_string(address).c_str(), ntohs(port), static_cast<int>(length), code_of(state));
    return _map_result(state);
}

commResult communicationGateway::send_message_ttl(const void *buffer, uint32_t length,
                                           const ipAddress &address, uint16_t port,
                                           waitTimeout wait, int ttl)
{
    socketState state;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        fdHold h(*this, -1);
        // The hop limit of an IPv6 socket is its own option.
        const int level = family_ == IP_FAMILY_V6 ? IPPROTO_IPV6 : IPPROTO_IP;
        const int opt = family_ == IP_FAMILY_V6 ? IPV6_UNICAST_HOPS : IP_TTL;
        int old_ttl = 0;
        if (ttl != 0 && h) {
            socklen_t len = sizeof old_ttl;
            if (getsockopt(h.fd(), level, opt, &old_ttl, &len) != 0) {
                OLOG(_fail_level(LL_W), LM_GW, "getsockopt get ttl fail errCode=%d", errno);
                old_ttl = 0;
            } else if (setsockopt(h.fd(), level, opt, &ttl, sizeof ttl) != 0) {
                OLOG(_fail_level(LL_W), LM_GW, "setsockopt set ttl fail errCode=%d", errno);
            }
        }
        state = _wait_send_to(address, port, buffer, length, wait);
        if (ttl != 0 && old_ttl != 0 && h &&
            setsockopt(h.fd(), level, opt, &old_ttl, sizeof old_ttl) != 0)
            OLOG(_fail_level(LL_W), LM_GW, "setsockopt reset ttl fail errCode=%d", errno);
    }
    OLOG(LL_V, LM_GW, "send data return state : %d", code_of(state));
    return _map_result(state);
}

commResult communicationGateway::send_message_nowait(const ipAddress &address, uint16_t port,
                                              const void *buffer, uint32_t length)
{
    socketState state;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        state = _send_data_to(address, port, buffer, length);
    }
    OLOG(LL_O, LM_GW, "send data by gateway socket to [%s] : %d, length=%d state=%d",
         ip_to_string(address).c_str(), ntohs(port), static_cast<int>(length), code_of(state));
    return _map_result(state);
}

commResult communicationGateway::read_message(void *buffer, uint32_t &length, waitTimeout wait,
                                       ipAddress &address, uint16_t &port)
{
    socketState state = _wait_recv_from(address, port, buffer, length, wait, nullptr);
    OLOG(LL_V, LM_GW, "recv data by gateway socket return state : %d", code_of(state));
    if (state == socketState::done)
        OLOG(LL_O, LM_GW, "recv data by gateway socket from [%s]:%d length=%d",
             ip_to_string(address).c_str(), ntohs(port), static_cast<int>(length));
    return _map_result(state);
}

commResult communicationGateway::read_message_nowait(void *buffer, uint32_t &length, ipAddress &address,
                                              uint16_t &port)
{
    socketState state = _recv_data_from(address, port, buffer, length);
    OLOG(LL_V, LM_GW, "recv data by gateway socket return state : %d", code_of(state));
    if (state == socketState::done)
        OLOG(LL_O, LM_GW, "recv data by gateway socket from [%s]:%d length=%d",
             ip_to_string(address).c_str(), ntohs(port), static_cast<int>(length));
    return _map_result(state);
}

int communicationGateway::read_messages_nowait(datagramSlot *slots, uint32_t count)
{
    const int n = _recv_batch_from(slots, count);
    OLOG(LL_V, LM_GW, "recv %d datagrams by gateway socket", n);
    return n;
}

uint32_t communicationGateway::send_messages(datagramSlot *slots, uint32_t count, waitTimeout wait)
{
    uint32_t sent = 0;
    for (uint32_t i = 0; i < count; ++i)
        slots[i].ok = false;
    std::lock_guard<std::mutex> lock(send_mutex_);
    for (uint32_t i = 0; i < count;) {
        const int n = _send_batch_to(slots + i, count - i);
        if (n > 0) {
            sent += uint32_t(n);
            i += uint32_t(n);
            continue;
        }
        // The socket takes nothing more for now, or this one is refused:
        // this datagram alone, with the wait, then the rest as a batch again.
        datagramSlot &s = slots[i];
        s.ok = _wait_send_to(s.address, s.port, s.buffer, s.length, wait) == socketState::done;
        sent += s.ok ? 1 : 0;
        ++i;
    }
    OLOG(LL_O, LM_GW, "send %u of %u datagrams by gateway socket", sent, count);
    return sent;
}

uint16_t communicationGateway::get_local_port()
{
    fdHold h(*this, -1);
    uint16_t port = h ? local_port_of(h.fd()) : 0;
    if (port == 0)
        OLOG(_fail_level(LL_W), LM_GW, "get local port getsockname fail");
    OLOG(LL_D, LM_GW, "get local port %d", ntohs(port));
    return port;
}

// ---------------------------------------------------------------------------
// communicationUDP

bool communicationUDP::create(uint32_t family, bool dont_route)
{
    if (!_create_socket(family, SOCK_DGRAM, 0)) {
        OLOG(_fail_level(LL_E), LM_OTHER, "can not create socket.");
        return false;
    }
    if (dont_route) {
        int one = 1;
        if (setsockopt(get_socket(), SOL_SOCKET, SO_DONTROUTE, &one, sizeof one) != 0)
            OLOG(_fail_level(LL_W), LM_OTHER, "set socket SO_DONTROUTE fail: %d", errno);
    }
    return true;
}

bool communicationUDP::bind_port(uint16_t port)
{
    fdHold h(*this, -1);
    if (!h)
        return false;
    ipAddress any{};
    any.family = family_;
    sockaddr_storage sa;
    unsigned len = 0;
    if (!_make_sockaddr(any, port, sa, len))
        return false;
    if (::bind(h.fd(), reinterpret_cast<sockaddr *>(&sa), len) != 0)
        return false;
    OLOG(LL_D, LM_OTHER, "bind port %d succ.", port);
    return true;
}

bool communicationUDP::bind_ip(const ipAddress &address)
{
    fdHold h(*this, -1);
    if (!h)
        return false;
    if (address.family != family_)
        return true; // nothing to bind for another family
    for (uint32_t p = UDP_BIND_FIRST_PORT; p <= UDP_BIND_LAST_PORT; ++p) {
        sockaddr_storage sa;
        unsigned len = 0;
        if (!_make_sockaddr(address, htons(static_cast<uint16_t>(p)), sa, len))
            return false;
        if (::bind(h.fd(), reinterpret_cast<sockaddr *>(&sa), len) == 0) {
            OLOG(LL_D, LM_OTHER, "bind port %d succ.", static_cast<int>(p));
            return true;
        }
        if (errno != EADDRINUSE && errno != EACCES)
            return false; // no other port will do better
    }
    return false;
}

uint16_t communicationUDP::get_local_port()
{
    ipAddress loopback{};
    loopback.family = family_;
    if (family_ == IP_FAMILY_V4) {
        const uint8_t lo[4] = {127, 0, 0, 1};
        std::memcpy(loopback.addr, lo, 4);
    } else {
        loopback.addr[15] = 1;
    }
    const char probe = '1';
    _wait_send_to(loopback, htons(1), &probe, 1, waitTimeout{100, 10});
    fdHold h(*this, -1);
    uint16_t port = h ? local_port_of(h.fd()) : 0;
    OLOG(LL_D, LM_OTHER, "communicationUDP get local port %d", ntohs(port));
    return port;
}

socketState communicationUDP::send_to(const void *buffer, uint32_t length, waitTimeout wait,
                              const ipAddress &address, uint16_t port)
{
    return _wait_send_to(address, port, buffer, length, wait);
}

socketState communicationUDP::send_to_nowait(const void *buffer, uint32_t length, const ipAddress &address,
                                     uint16_t port)
{
    return _send_data_to(address, port, buffer, length);
}

socketState communicationUDP::recv_from(void *buffer, uint32_t &length, waitTimeout wait,
                                ipAddress &address, uint16_t &port, const stopFlag *outside_stop)
{
    return _wait_recv_from(address, port, buffer, length, wait, outside_stop);
}
