/*
 * Carries single messages between a caller's buffer and the gateway socket. Sending checks the
 * length, settles the cipher and lets _pack_and_send frame the payload in a stack block; reading
 * loops over datagrams until one passes the sender, unpack and size tests. Both directions hand
 * built to the packet functions on each call, so setting it affects the next message.
 */
#include "tunnel/gwLinkIo.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "foundation/logger.h"
#include "foundation/saTable.h"
#include "tunnel/gwPacket.h"

namespace {

gatewayResult result_of(commResult r)
{
    switch (r) {
    case commResult::ok:
        return gatewayResult::ok;
    case commResult::timeout:
        return gatewayResult::timeout;
    case commResult::dgram_fail:
        return gatewayResult::fail;
    // Any result not listed counts as a lost link, which also makes read_with give up at once.
    default:
        return gatewayResult::disconnected;
    }
}

} // namespace

gatewayResult gwLinkIo::send_with(uint16_t command, const uint8_t *payload, uint32_t length, waitTimeout wait,
                                  const ipAddress *header_vip)
{
    // Has to precede _pack_and_send, which copies the payload into a fixed block without checking
    // its length.
    if (length > GW_MAX_PAYLOAD) {
        OLOG(LL_W, LM_GW, "message of %u bytes refused (at most %u)", length, GW_MAX_PAYLOAD);
        return gatewayResult::fail;
    }
    // The reference is held in this scope because c points into the SA and is used until the send
    // returns.
    saRef sa;
    const saCipher *c = table_.get_sa_by_addr(gw_, port_, sa, SA_TYPE_TX) ? sa->cipher.get() : nullptr;
    return _pack_and_send(command, payload, length, wait, header_vip, c);
}

gatewayResult gwLinkIo::send_under(const saCipher *cipher, uint16_t command, const uint8_t *payload,
                                   uint32_t length, waitTimeout wait, const ipAddress *header_vip)
{
    if (cipher == nullptr) {
        OLOG(LL_W, LM_GW, "message %u to [%s]:%d has no SA, not sent", unsigned(command),
             ip_to_string(gw_).c_str(), ntohs(port_));
        return gatewayResult::fail;
    }
    if (length > GW_MAX_PAYLOAD) {
        OLOG(LL_W, LM_GW, "message of %u bytes refused (at most %u)", length, GW_MAX_PAYLOAD);
        return gatewayResult::fail;
    }
    return _pack_and_send(command, payload, length, wait, header_vip, cipher);
}

gatewayResult gwLinkIo::_pack_and_send(uint16_t command, const uint8_t *payload, uint32_t length,
                                       waitTimeout wait, const ipAddress *header_vip, const saCipher *cipher)
{
    uint8_t block[GW_READ_CAPACITY];
    // The payload goes behind room for the header, and gw_pack completes the message in place.
    // Skipping a zero length allows a null payload, which memcpy does not.
    if (length != 0)
        std::memcpy(block + GW_HEADER_LEN, payload, length);
    uint8_t hop[4] = {};
    gw_next_hop_field(header_vip, hop);
    const uint32_t n = gw_pack(block, sizeof block, command, length, hop, cipher, built);
    if (n == 0)
        return gatewayResult::fail;
    return result_of(sock_.send_message(gw_, port_, block, n, wait));
}

gatewayResult gwLinkIo::read_with(uint16_t &command, uint8_t *buffer, uint32_t &length, waitTimeout wait)
{
    using clock = std::chrono::steady_clock;
    // With an interval of 500 and 2 slices the window is 500 x 3 = 1500 ms. The 64-bit casts keep
    // the product from overflowing, and the steady clock ignores changes to the wall time.
    const auto end =
        clock::now() + std::chrono::milliseconds(uint64_t(wait.interval) * (uint64_t(wait.slices) + 1));
    const uint16_t expected = command;
    do {
        // Leaving here returns timeout, the same as an expired window, so a caller must ask
        // cancelled() to tell a cancel apart.
        if (cancelled() || (stop_ != nullptr && stop_->load()))
            break;
        uint8_t block[GW_READ_CAPACITY];
        // Reset on each pass, since read_message replaces it with the size received.
        uint32_t got = sizeof block;
        ipAddress from;
        uint16_t from_port = 0;
        const commResult r = sock_.read_message(block, got, {wait.interval, 1}, from, from_port);
        // A failed datagram costs only itself here, whereas result_of makes it a fail when
        // sending. In this do-while, continue still goes through the deadline test.
        if (r == commResult::timeout || r == commResult::dgram_fail)
            continue;
        if (r != commResult::ok)
            return result_of(r);
        // A step's reply comes from the gateway's address and port; anyone
        // else's datagram (plain text or not) is no reply.
        if (from_port != port_ || !ipAddress::equal(from, gw_)) {
            OLOG(LL_O, LM_GW, "datagram from [%s]:%d is not the gateway's, dropped",
                 ip_to_string(from).c_str(), ntohs(from_port));
            continue;
        }
        saRef sa;
        // Looked up for each datagram, so an SA added during the wait applies to the next one.
        const saCipher *c =
            table_.get_sa_by_addr(from, from_port, sa, SA_TYPE_RX) ? sa->cipher.get() : nullptr;
        gwHeader h;
        if (gw_unpack(block, got, c, built, expected, h, &from, from_port) != GW_RX_OK)
            continue;
        // length still holds the caller's capacity, as it is overwritten only on success. With a
        // 21-byte buffer, a payload of 22 bytes is dropped and the wait goes on.
        if (h.length > length) {
            OLOG(LL_W, LM_GW, "packet date length is too larger");
            continue;
        }
        std::memcpy(buffer, block + GW_HEADER_LEN, h.length);
        length = h.length;
        command = h.command;
        OLOG(LL_D, LM_GW, "read message from gateway socket succ.");
        return gatewayResult::ok;
    } while (clock::now() < end);
    return gatewayResult::timeout;
}
