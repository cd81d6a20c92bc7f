/*
 * Exchanges DNS messages with the upstream servers over one UDP socket. Sending happens on the
 * caller's thread, while the worker opens the socket, receives on it and passes answers to the
 * core. When a wait brings no usable answer, the worker asks the proxy ring whether queries are
 * still being answered and replaces the socket if not. The stop flag is shared by all of this and
 * ends each wait.
 */
#include "tunnel/dnsProxyClient.h"

#include <arpa/inet.h>

#include <chrono>
#include <system_error>

#include "foundation/logger.h"
#include "tunnel/dnsProxyCore.h"

dnsProxyClient::dnsProxyClient(dnsProxyContext &context, dnsProxyCore &core) : context_(context), core_(core)
{}

dnsProxyClient::~dnsProxyClient()
{
    stop();
    wait_stop();
}

bool dnsProxyClient::start()
{
    // Cleared before the thread is made, because the loop tests the flag as soon as it begins.
    stop_ = false;
    OLOG(LL_I, LM_DNS, "start DNS proxy client thread.");
    try {
        thread_ = std::thread(&dnsProxyClient::proxy_client_worker, this);
        started_ = true;
    } catch (const std::system_error &) {
        OLOG(LL_E, LM_DNS, "create DNS proxy client worker thread fail.");
        stop_ = true;
        return false;
    }
    OLOG(LL_I, LM_DNS, "start DNS proxy client thread succ.");
    return true;
}

void dnsProxyClient::stop()
{
    // The flag goes up before the close, so a receive ended by the close finds it set and the
    // worker leaves instead of opening a new socket.
    stop_ = true;
    socket_.close();
}

void dnsProxyClient::wait_stop()
{
    if (!started_)
        return;
    OLOG(LL_I, LM_DNS, "waiting DNS proxy client worker thread end.");
    if (thread_.joinable())
        thread_.join();
    started_ = false;
    OLOG(LL_I, LM_DNS, "DNS proxy client worker thread end.");
}

bool dnsProxyClient::_create_dnsproxy_client_socket()
{
    socket_.close();
    local_port_ = 0;
    // A stop that is already under way counts as a failure here, so no new socket is opened after
    // stop() has set the flag.
    if (stop_ || !socket_.create(context_.as_family(), false)) {
        OLOG(LL_E, LM_DNS, "create DNS proxy client interface fail.");
        return false;
    }
    local_port_ = socket_.get_local_port();
    return true;
}

bool dnsProxyClient::send_upstream(const uint8_t *dns, uint32_t length, const ipAddress &server)
{
    // Only a completed send counts; a time-out and an error both give false.
    return socket_.send_to(dns, length, DNS_PROXY_SEND_WAIT, server, htons(53)) == socketState::done;
}

void dnsProxyClient::proxy_client_worker()
{
    OLOG(LL_I, LM_DNS, "dns Proxy client worker begin");
    bool have_socket = _create_dnsproxy_client_socket();
    // Loaded once in each run of the worker, on this thread, so that start() does not wait for it.
    core_.set_geo_loaded(context_.load_geo_table());
    uint8_t buffer[DNS_PROXY_RECV_BUFFER];
    while (!stop_) {
        socketState state = socketState::error;
        ipAddress from{};
        uint16_t port = 0;
        // Goes in as the room of the buffer and comes back as the size received, so it is set
        // afresh on each pass.
        uint32_t length = sizeof buffer;
        if (have_socket) {
            state = socket_.recv_from(buffer, length, DNS_PROXY_RECV_WAIT, from, port, &stop_);
        } else {
            // No socket to wait on: the same wait before the next try.
            for (uint32_t i = 0; i < DNS_PROXY_RETRY_WAIT.slices && !stop_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(DNS_PROXY_RETRY_WAIT.interval));
        }
        if (stop_)
            break;
        // Only the port is checked here; whether the address is one the query went to is left to
        // the core and its ring. A datagram from another port falls through to the health check
        // below, like a time-out.
        if (state == socketState::done && port == htons(53)) {
            OLOG(LL_O, LM_DNS, "dns Proxy client revc dns response from [%s]:%d len = %d ",
                 ip_to_string(from).c_str(), ntohs(port), int(length));
            core_.process_proxy_answer(buffer, length, from, port);
            continue;
        }
        if (have_socket && state == socketState::error && socket_.is_stopped())
            break; // closed: the proxy is stopping
        // A time-out, another port, or no socket: is the proxy ring answered?
        if (!have_socket || !core_.proxy_ring().healthy()) {
            OLOG(LL_W, LM_DNS, "RE CREATE DNS PROXY CLIENT SOCKET \n\n");
            core_.proxy_ring().catch_up();
            // The new socket normally has another port, so answers still on their way to the old
            // one are lost.
            have_socket = _create_dnsproxy_client_socket();
        }
    }
    socket_.close();
    local_port_ = 0;
    core_.proxy_ring().reset();
    OLOG(LL_I, LM_DNS, "dns Proxy client worker end.");
}
