/*
 * Carries DNS frames from the frame path to the proxy's steps on a thread of their own. A block
 * handed in is queued, the handle worker pops it, passes its frame to the core as sent or
 * received, and returns the block to the owner. The core and the client are made at the first
 * start that has a context and are kept over later restarts. Shutdown takes two calls in order:
 * stop() raises the flag and wakes both workers, then wait_stop() joins them and clears what they
 * shared.
 */
#include "tunnel/dnsProxy.h"

#include <system_error>

#include "foundation/logger.h"
#include "tunnel/dnsProxyClient.h"
#include "tunnel/dnsProxyCore.h"

namespace {
// The room of a block's frame: a local answer is built in place.
constexpr uint32_t FRAME_ROOM = TMSG_WIRE_ROOM - GW_HEADER_LEN;
} // namespace

dnsProxy::dnsProxy() = default;

// Both calls are needed: destroying a std::thread that is still joinable ends the process. Without
// a core they return at once.
dnsProxy::~dnsProxy()
{
    stop();
    wait_stop();
}

bool dnsProxy::start()
{
    stop_ = false;
    if (context_ == nullptr)
        return true; // no central state (a gateway under test): frames are given back
    // The core needs a sender and the client needs the core, so the core is given the relay, whose
    // pointer is filled in once the client exists.
    if (!core_) {
        dnsProxyOutput &output = *this;
        core_ = std::make_unique<dnsProxyCore>(*context_, output, upstream_relay_);
        client_ = std::make_unique<dnsProxyClient>(*context_, *core_);
        upstream_relay_.client = client_.get();
    }
    dns_handle_.open("dns_handle");
    context_->load_upstream_dns();
    if (!client_->start()) {
        stop_ = true;
        return false;
    }
    OLOG(LL_I, LM_DNS, "start DNS handle thread.");
    // Set before the thread exists, so that the worker's own reset on leaving cannot be
    // overwritten by a late true.
    running_ = true;
    try {
        handle_thread_ = std::thread(&dnsProxy::handle_worker, this);
        handle_started_ = true;
    } catch (const std::system_error &) {
        OLOG(LL_E, LM_DNS, "create DNS handle worker thread fail.");
        running_ = false;
        // The client's worker already runs at this point; since core_ is set, stop() and
        // wait_stop() still end it.
        stop_ = true;
        return false;
    }
    OLOG(LL_I, LM_DNS, "start DNS handle thread succ.");
    return true;
}

void dnsProxy::stop()
{
    if (!core_)
        return;
    OLOG(LL_I, LM_DNS, "stopping DNS Proxy interface.");
    stop_ = true;
    dns_handle_.close();
    client_->stop();
}

void dnsProxy::wait_stop()
{
    if (!core_)
        return;
    client_->wait_stop();
    if (handle_started_) {
        OLOG(LL_I, LM_DNS, "waiting DNS handle worker thread end.");
        if (handle_thread_.joinable())
            handle_thread_.join();
        handle_started_ = false;
        OLOG(LL_I, LM_DNS, "DNS handle worker thread end.");
    }
    running_ = false;
    // From here on both workers are joined, so nothing else pops the queue or works on the rings
    // while they are cleared.
    dns_handle_.reset();
    // Blocks still queued go back to the gateway's pools.
    while (tunnelMsg *m = queue_.pop())
        _free(m);
    core_->tunnel_ring().reset();
    core_->proxy_ring().reset();
    // The proxy keeps no block pool of its own.
    OLOG(LL_I, LM_DNS, "dns proxy msg pool size : %lu", 0UL);
}

void dnsProxy::_free(tunnelMsg *message)
{
    if (owner_ != nullptr)
        owner_->msg_free(message);
}

// The result is true even for a null or dropped block, so a caller must not touch or free the
// block afterwards.
bool dnsProxy::add_dns_msg_to_queue(tunnelMsg *message)
{
    if (message == nullptr)
        return true;
    if (!running_ || stop_) {
        OLOG(LL_O, LM_DNS, "dns frame dropped (%u bytes): DNS proxy not running", message->frame_len);
        _free(message);
        return true;
    }
    queue_.push(message, 1);
    dns_handle_.signal();
    OLOG(LL_V, LM_DNS, "add dns msg to queue");
    return true;
}

void dnsProxy::handle_worker()
{
    OLOG(LL_I, LM_DNS, "dns handle worker begin");
    for (;;) {
        tunnelMsg *m = queue_.pop();
        if (m == nullptr) {
            // The flag is looked at only once the queue is empty, before and after the wait, so a
            // stop is seen on either side of it. Blocks that arrive during that last wait stay
            // queued for wait_stop().
            if (stop_ || !dns_handle_.wait([this] { return stop_.load() || queue_.size() != 0; }) || stop_)
                break;
            continue;
        }
        if (m->type == TMSG_RX)
            core_->process_rx(m->frame(), m->frame_len);
        else if (m->type == TMSG_TX)
            core_->process_tx(m->frame(), m->frame_len, FRAME_ROOM);
        else
            OLOG(LL_W, LM_DNS, "dns handle err dns msg type");
        // Runs for an unknown type too. The frame lies inside the block, so the core must be done
        // with it when its call returns.
        _free(m);
    }
    running_ = false;
    OLOG(LL_I, LM_DNS, "dns handle worker end");
}

bool dnsProxy::upstreamRelay::send_upstream(const uint8_t *dns, uint32_t length, const ipAddress &server)
{
    return client != nullptr && client->send_upstream(dns, length, server);
}

bool dnsProxy::write_tun(const uint8_t *frame, uint32_t length)
{
    return owner_ != nullptr && owner_->dns_write_tun(frame, length);
}

bool dnsProxy::send_via_tunnel(const uint8_t *frame, uint32_t length)
{
    return owner_ != nullptr && owner_->dns_send_via_tunnel(frame, length);
}
