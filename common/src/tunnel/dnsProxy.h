#pragma once
// The DNS proxy of the tunnel: the frame path hands it every DNS frame (UDP
// from or to port 53), read from the tunnel device or received through a
// link, and it always takes the block over. Its handle worker runs the
// proxy's steps (dnsProxyCore) on each frame and gives the block back; its
// proxy client (dnsProxyClient) talks to the upstream servers.
//
// Without a context (a gateway under test) it starts no thread and gives
// every frame straight back, logged as dropped.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "msgQueue.h"
#include "tunnel/dnsProxyContext.h"
#include "tunnel/tunnelEvent.h"
#include "tunnel/tunnelMsg.h"

class dnsProxyCore;
class dnsProxyClient;

// Where the proxy returns the blocks it was handed, and where its own frames
// go (the gateway interface).
class tunnelMsgOwner {
public:
    virtual void msg_free(tunnelMsg *message) = 0;
    // A frame to the tunnel device: true when written.
    virtual bool dns_write_tun(const uint8_t *frame, uint32_t length)
    {
        (void)frame, (void)length;
        return false;
    }
    // A frame through the tunnel at once: true when sent.
    virtual bool dns_send_via_tunnel(const uint8_t *frame, uint32_t length)
    {
        (void)frame, (void)length;
        return false;
    }

protected:
    ~tunnelMsgOwner() = default;
};

class dnsProxy : private dnsProxyOutput {
public:
    dnsProxy();
    ~dnsProxy() override;
    dnsProxy(const dnsProxy &) = delete;
    dnsProxy &operator=(const dnsProxy &) = delete;

    void set_owner(tunnelMsgOwner *owner) { owner_ = owner; }
    // The daemon's central state (set once at start-up, before start).
    void set_context(dnsProxyContext *context) { context_ = context; }

    // Opens "dns_handle", loads the upstream servers, starts the proxy
    // client and the handle worker; false (stop flag set) when a thread
    // cannot start.
    bool start();
    // Sets the stop flag, wakes the handle worker, closes the client socket.
    void stop();
    // Joins both workers, gives back the queued blocks, resets the rings.
    void wait_stop();
    // Takes the block over, always (true).
    bool add_dns_msg_to_queue(tunnelMsg *message);

    // The proxy's steps (for tests and the daemon's checks); null until the
    // first start with a context.
    dnsProxyCore *core() { return core_.get(); }

private:
    void handle_worker();
    void _free(tunnelMsg *message);
    bool write_tun(const uint8_t *frame, uint32_t length) override;
    bool send_via_tunnel(const uint8_t *frame, uint32_t length) override;

    // The steps send upstream through the client, made after them.
    struct upstreamRelay : dnsUpstreamSender {
        dnsProxyClient *client = nullptr;
        bool send_upstream(const uint8_t *dns, uint32_t length, const ipAddress &server) override;
    };

    tunnelMsgOwner *owner_ = nullptr;    // not owned
    dnsProxyContext *context_ = nullptr; // not owned
    upstreamRelay upstream_relay_;
    std::unique_ptr<dnsProxyCore> core_;
    std::unique_ptr<dnsProxyClient> client_;
    msgQueue<tunnelMsg *> queue_;
    tunnelEvent dns_handle_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false}; // the handle worker takes the queue
    std::thread handle_thread_;
    bool handle_started_ = false;
};
