#pragma once
// The DNS proxy's client side: one UDP socket (of the AS connection's family,
// on a port the system chooses) that sends forwarded queries to the upstream
// servers' port 53, and the worker that receives their answers and hands
// them to the proxy's steps. A proxy ring that stops being answered has its
// socket re-created and is counted as caught up.

#include <atomic>
#include <cstdint>
#include <thread>

#include "os/communication.h"
#include "tunnel/dnsProxyContext.h"

class dnsProxyCore;

// The receive buffer and the waits of the worker and of each send. The
// worker waits for an answer 2 s in one poll (the stop closes the socket,
// which ends it); without a socket it waits as long before the next try, in
// steps that look at the stop flag.
constexpr uint32_t DNS_PROXY_RECV_BUFFER = 2048;
constexpr waitTimeout DNS_PROXY_RECV_WAIT{2000, 1};
constexpr waitTimeout DNS_PROXY_RETRY_WAIT{100, 20};
constexpr waitTimeout DNS_PROXY_SEND_WAIT{100, 10};

class dnsProxyClient : public dnsUpstreamSender {
public:
    dnsProxyClient(dnsProxyContext &context, dnsProxyCore &core);
    ~dnsProxyClient() override;
    dnsProxyClient(const dnsProxyClient &) = delete;
    dnsProxyClient &operator=(const dnsProxyClient &) = delete;

    // Starts the worker ("start DNS proxy client thread." ...): false, with
    // the stop flag set, when the thread cannot start.
    bool start();
    // Sets the stop flag and closes the socket so that a receive returns.
    void stop();
    // Joins the worker (only one that started).
    void wait_stop();

    // The DNS message alone, to port 53 of `server`.
    bool send_upstream(const uint8_t *dns, uint32_t length, const ipAddress &server) override;
    // The socket's local port (network byte order), 0 while none is open.
    uint16_t local_port() const { return local_port_.load(); }

    // The worker's loop (on its thread).
    void proxy_client_worker();

private:
    bool _create_dnsproxy_client_socket();

    dnsProxyContext &context_;
    dnsProxyCore &core_;
    communicationUDP socket_;
    std::atomic<uint16_t> local_port_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    bool started_ = false;
};
