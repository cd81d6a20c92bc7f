// communicationTCP: TCP client and the one-client TCP server.
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/logger.h"
#include "os/communication.h"

communicationTCP::~communicationTCP()
{
    close_client();
}

bool communicationTCP::create(uint32_t family)
{
    if (!_create_socket(family, SOCK_STREAM, 0)) {
        OLOG(_fail_level(LL_E), LM_SOCK, "DeviceControlService can not create socket.");
        return false;
    }
    return true;
}

// Binds to all local IPv4 addresses and starts listening. After a bind or listen failure the
// socket is closed, so create has to be called again before another try.
bool communicationTCP::bind_port(uint16_t port)
{
    {
        // The inner block ends this hold before the close() at the bottom runs, so the function
        // does not close a descriptor it is still holding itself.
        fdHold h(*this, -1);
        if (!h) {
            OLOG(_fail_level(LL_E), LM_SOCK, "can not bind, err socket.");
            return false;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // The value is stored unchanged, so the caller passes the port in network byte order.
        sa.sin_port = port;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(h.fd(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            OLOG(_fail_level(LL_E), LM_SOCK, "can not bind socket.");
        } else if (::listen(h.fd(), TCP_LISTEN_BACKLOG) != 0) {
            OLOG(_fail_level(LL_E), LM_SOCK, "can not listen on socket.");
        } else {
            OLOG(LL_D, LM_SOCK, "create socket succ.");
            return true;
        }
    }
    close();
    return false;
}

// Waits in slices of 1000 ms until a client is accepted, a stop is seen or the wait reports an
// error; true is returned only for an accepted client.
bool communicationTCP::wait_client(const stopFlag *outside_stop)
{
    // One client at a time: a client still open is closed, not leaked.
    close_client();
    OLOG(LL_D, LM_SOCK, "TCP wait_client begin.");
    bool accepted = false;
    for (;;) {
        socketState st = _wait_socket(true, waitTimeout{1000, WAIT_SLICES_FOREVER}, -1, outside_stop);
        if (st == socketState::done) {
            fdHold h(*this, -1);
            sockaddr_storage sa;
            socklen_t len = sizeof sa;
            // The connection may be gone again by the time it is accepted. A failed accept
            // therefore just leads to another wait, unless one of the stop conditions below holds.
            int fd =
                h ? ::accept4(h.fd(), reinterpret_cast<sockaddr *>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC)
                  : -1;
            if (fd >= 0) {
                client_.reset(fd);
                char text[INET6_ADDRSTRLEN] = "";
                int port = 0;
                if (sa.ss_family == AF_INET) {
                    auto *sin = reinterpret_cast<sockaddr_in *>(&sa);
                    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
                    port = ntohs(sin->sin_port);
                } else if (sa.ss_family == AF_INET6) {
                    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&sa);
                    inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
                    port = ntohs(sin6->sin6_port);
                }
                OLOG(LL_D, LM_SOCK, "TCP accept from : %s:[%d]", text, port);
                accepted = true;
                break;
            }
        }
        // Tested only when no client was accepted, so a client that arrives together with a stop
        // is still returned.
        if (is_stopped() || (outside_stop && outside_stop->load()) || st == socketState::error)
            break;
    }
    OLOG(LL_D, LM_SOCK, "TCP wait_client end.");
    return accepted;
}

commResult communicationTCP::recv_data(void *buffer, uint32_t &length, waitTimeout wait)
{
    return _map_result(_recv_data(buffer, length, wait, false, client_.get()));
}

commResult communicationTCP::send_data(const void *buffer, uint32_t length, waitTimeout wait)
{
    return _map_result(_send_data(buffer, length, wait, client_.get()));
}

// Only the client's descriptor goes; the listening socket stays open, so wait_client can be called
// again.
void communicationTCP::close_client()
{
    client_.reset();
}
