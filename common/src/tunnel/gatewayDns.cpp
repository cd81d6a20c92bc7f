// The DNS proxy's frames leave through the gateway interface: to the tunnel
// device, or through the tunnel at once in a block of their own.
#include <cstring>
#include <new>

#include "foundation/logger.h"
#include "tunnel/gatewayInterface.h"

bool gatewayInterface::dns_write_tun(const uint8_t *frame, uint32_t length)
{
    return tun_ != nullptr && tun_->send_message(frame, length) == 0;
}

bool gatewayInterface::dns_send_via_tunnel(const uint8_t *frame, uint32_t length)
{
    if (frame == nullptr || length > TMSG_MAX_FRAME || !tunnel_built_.load())
        return false;
    // A TX block on the stack: it never enters a pool, and packing encrypts
    // this copy, not the caller's frame.
    alignas(tunnelMsg) uint8_t storage[sizeof(tunnelMsg)];
    std::memset(storage, 0, TMSG_ZERO_FILL);
    tunnelMsg *m = new (storage) tunnelMsg;
    m->type = TMSG_TX;
    std::memcpy(m->frame(), frame, length);
    m->frame_len = length;
    const bool ok = send_message_via_tunnel(m);
    m->~tunnelMsg();
    return ok;
}
