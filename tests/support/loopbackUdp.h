#pragma once
// A UDP socket bound to a free port of 127.0.0.1, for tests that play the far
// end of a datagram exchange; it waits at most the time given for a datagram.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace testutil {

struct loopbackUdp {
    int fd = -1;
    uint16_t port = 0; // network order

    explicit loopbackUdp(timeval receive_timeout)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // No port (0) when the socket could not be bound: the test's sends to
        // it then fail where they are checked.
        if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
            port = sa.sin_port;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout);
    }
    ~loopbackUdp()
    {
        if (fd >= 0)
            ::close(fd);
    }
    loopbackUdp(const loopbackUdp &) = delete;
    loopbackUdp &operator=(const loopbackUdp &) = delete;

    void send_to(uint16_t to_port, const void *p, size_t n)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = to_port;
        ::sendto(fd, p, n, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
};

} // namespace testutil
