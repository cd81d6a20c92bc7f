#pragma once
// The gateway steps' link over the gateway socket: each send packs the message
// under the gateway's SA when one exists (gwPacket.h), each read takes whole
// datagrams into a full block and keeps the first one that unpacks to the
// expected command within the read window.
//
// The read window is time, not a count of datagrams: {M ms, N slices} reads
// until (N + 1) x M ms have passed, so stray or malformed datagrams are
// dropped without shortening the wait for the real reply.

#include <atomic>
#include <cstdint>

#include "foundation/ipAddress.h"
#include "os/communication.h"
#include "tunnel/gatewayResult.h"
#include "tunnel/gatewayTimers.h"

class saTable;
struct saCipher;

// The steps' wait.
constexpr waitTimeout GW_STEP_WAIT = gatewayTimers::STEP_WAIT;

class gwLinkIo : public gwStepIo {
public:
    // cancel and stop may be null; port in network order.
    gwLinkIo(communicationGateway &sock, saTable &table, const ipAddress &gw, uint16_t port,
             const std::atomic<bool> *cancel, const std::atomic<bool> *stop)
        : sock_(sock), table_(table), gw_(gw), port_(port), cancel_(cancel), stop_(stop)
    {}

    gatewayResult send_message(uint16_t command, const uint8_t *payload, uint32_t length) override
    {
        return send_with(command, payload, length, GW_STEP_WAIT);
    }
    gatewayResult read_message(uint16_t &command, uint8_t *buffer, uint32_t &length) override
    {
        return read_with(command, buffer, length, GW_STEP_WAIT);
    }
    bool cancelled() override { return cancel_ != nullptr && cancel_->load(); }

    // A payload over 1500 bytes is refused (fail) and nothing is sent. The
    // header's next-hop field is the header vip's, 0.0.0.0 when null.
    gatewayResult send_with(uint16_t command, const uint8_t *payload, uint32_t length, waitTimeout wait,
                            const ipAddress *header_vip = nullptr);
    // Packs under the given SA's cipher, not under the SA the address and
    // port would find: a peer's link SA is sent to an address that need not
    // be the one its packets come from. Without a cipher nothing is sent
    // (fail), so such a message never leaves in plain text.
    gatewayResult send_under(const saCipher *cipher, uint16_t command, const uint8_t *payload,
                             uint32_t length, waitTimeout wait, const ipAddress *header_vip = nullptr);
    // Keeps the first datagram from the gateway's address and port that
    // unpacks to the expected command; datagrams of other senders are dropped.
    gatewayResult read_with(uint16_t &command, uint8_t *buffer, uint32_t &length, waitTimeout wait);

    // Set once the gateway confirmed the build: the trailer is on.
    bool built = false;

private:
    gatewayResult _pack_and_send(uint16_t command, const uint8_t *payload, uint32_t length, waitTimeout wait,
                                 const ipAddress *header_vip, const saCipher *cipher);

    communicationGateway &sock_;
    saTable &table_;
    ipAddress gw_;
    uint16_t port_;
    const std::atomic<bool> *cancel_;
    const std::atomic<bool> *stop_;
};
