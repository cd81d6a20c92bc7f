#pragma once
// The DNS proxy's work on one frame or message, fed bytes: queries the
// computer sends are answered at once when they name a device of the
// virtual network, else forwarded with a rewritten id to the upstream servers
// (proxy client) or through the tunnel to exit 0's servers, or both when the
// exit looks unresponsive; answers are matched back by that id, checked
// against the servers the query went to and its question, given their
// original id and written to the tunnel device. No thread and no socket:
// dnsProxy runs these on its workers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tunnel/dnsProxyContext.h"
#include "tunnel/dnsProxyRing.h"
#include "tunnel/dnsProxySteps.h"

class dnsProxyCore {
public:
    dnsProxyCore(dnsProxyContext &context, dnsProxyOutput &output, dnsUpstreamSender &upstream);
    dnsProxyCore(const dnsProxyCore &) = delete;
    dnsProxyCore &operator=(const dnsProxyCore &) = delete;

    // A frame read from the tunnel device; `capacity` is the room of its
    // buffer (a local answer is built in place).
    void process_tx(uint8_t *frame, uint32_t length, uint32_t capacity);
    // A frame received through the tunnel.
    void process_rx(uint8_t *frame, uint32_t length);
    // A datagram at the proxy client from `from`:`from_port` (network order).
    void process_proxy_answer(uint8_t *dns, uint32_t length, const ipAddress &from, uint16_t from_port);

    dnsQueryRing &tunnel_ring() { return *tunnel_ring_; }
    dnsQueryRing &proxy_ring() { return *proxy_ring_; }
    void set_geo_loaded(bool loaded) { geo_loaded_ = loaded; }
    bool geo_loaded() const { return geo_loaded_; }

private:
    void _process_tx_dns_request(uint8_t *frame, uint32_t length, uint32_t capacity, dnsFrame &f);
    bool _process_tx_device_dns_response(uint8_t *frame, uint32_t length, uint32_t capacity,
                                         const dnsLocalAnswer &answer, const char *name);
    void _send_dns_requset_package(const uint8_t *frame, uint32_t length, const dnsFrame &f,
                                   const dnsPendingQuery &query, const std::string &name);
    void _send_dns_request_via_proxy(const uint8_t *frame, const dnsFrame &f, const dnsPendingQuery &query);
    void _send_tx_dns_request_via_tunnel(const uint8_t *frame, uint32_t length, const dnsFrame &f,
                                         const dnsPendingQuery &query, const ipAddress &exit_vip,
                                         const std::vector<ipAddress> &servers);
    void _process_rx_dns_response(uint8_t *frame, uint32_t length, dnsFrame &f);

    dnsProxyContext &context_;
    dnsProxyOutput &output_;
    dnsUpstreamSender &upstream_;
    // Large (the checks keep each query's question): on the heap.
    std::unique_ptr<dnsQueryRing> tunnel_ring_;
    std::unique_ptr<dnsQueryRing> proxy_ring_;
    std::atomic<bool> geo_loaded_{false}; // set by the proxy client worker, read by the handle worker
};
