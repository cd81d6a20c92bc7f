#include "tunnel/gwLinkIo.h"

#include <chrono>
#include <cstring>

#include "foundation/logger.h"
#include "foundation/saTable.h"
#include "tunnel/gwPacket.h"

int gwLinkIo::send_with(uint16_t command, const uint8_t *payload, uint32_t length, waitTimeout wait)
{
    if (length > GW_MAX_PAYLOAD) {
        OLOG(LL_W, LM_GW, "message of %u bytes refused (at most %u)", length, GW_MAX_PAYLOAD);
        return GW_RESULT_FAIL;
    }
    uint8_t block[GW_READ_CAPACITY];
    if (length != 0)
        std::memcpy(block + GW_HEADER_LEN, payload, length);
    saRef sa;
    const saCipher *c = table_.get_sa_by_addr(gw_, port_, sa, SA_TYPE_TX) ? sa->cipher.get() : nullptr;
    const uint8_t hop[4] = {};
    const uint32_t n = gw_pack(block, sizeof block, command, length, hop, c, built);
    if (n == 0)
        return GW_RESULT_FAIL;
    return sock_.send_message(gw_, port_, block, n, wait);
}

int gwLinkIo::read_with(uint16_t &command, uint8_t *buffer, uint32_t &length, waitTimeout wait)
{
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::milliseconds(uint64_t(wait.interval) * (uint64_t(wait.slices) + 1));
    const uint16_t expected = command;
    do {
        if (cancelled() || (stop_ != nullptr && stop_->load()))
            break;
        uint8_t block[GW_READ_CAPACITY];
        uint32_t got = sizeof block;
        ipAddress from;
        uint16_t from_port = 0;
        const int r = sock_.read_message(block, got, {wait.interval, 1}, from, from_port);
        if (r == COMM_TIMEOUT || r == COMM_DGRAM_FAIL)
            continue;
        if (r != COMM_OK)
            return r;
        saRef sa;
        const saCipher *c = table_.get_sa_by_addr(from, from_port, sa, SA_TYPE_RX) ? sa->cipher.get() : nullptr;
        gwHeader h;
        if (gw_unpack(block, got, c, built, expected, h, &from, from_port) != GW_RX_OK)
            continue;
        if (h.length > length) {
            OLOG(LL_W, LM_GW, "packet date length is too larger");
            continue;
        }
        std::memcpy(buffer, block + GW_HEADER_LEN, h.length);
        length = h.length;
        command = h.command;
        OLOG(LL_D, LM_GW, "read message from gateway socket succ.");
        return GW_RESULT_OK;
    } while (clock::now() < end);
    return GW_RESULT_TIMEOUT;
}
