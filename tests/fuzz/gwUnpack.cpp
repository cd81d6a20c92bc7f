// Receiving gateway datagrams: the first byte picks the suite, the build state
// and the expected command, the rest is the datagram. Nothing is read or
// written outside it; an accepted message's payload lies inside the bytes
// that arrived; and a payload packed under the same suite comes back whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tunnel/cipherSuite.h"
#include "tunnel/gwPacket.h"

namespace {

const saCipher *suite(unsigned i)
{
    static std::shared_ptr<const saCipher> suites[9];
    if (!suites[i]) {
        const uint32_t algos[] = {10, 20, 50};
        const uint32_t hmacs[] = {10, 20, 30};
        uint8_t key[32], iv[32];
        for (int b = 0; b < 32; ++b) {
            key[b] = static_cast<uint8_t>(b * 7 + 1);
            iv[b] = static_cast<uint8_t>(b * 13 + 5);
        }
        suites[i] = saCipher::make(algos[i / 3], hmacs[i % 3], key, iv);
    }
    return suites[i].get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size - 1 > GW_READ_CAPACITY)
        return 0;
    const uint8_t sel = data[0];
    const saCipher *sa = (sel & 0x0F) < 9 ? suite(sel & 0x0F) : nullptr;
    const bool built = sel & 0x10;
    const uint16_t expected = (sel & 0x20) ? GW_CMD_DATA : 0;
    const uint32_t len = static_cast<uint32_t>(size - 1);

    // Exactly the datagram's bytes, so a read beyond them is caught.
    std::unique_ptr<uint8_t[]> dgram(new uint8_t[len ? len : 1]);
    std::memcpy(dgram.get(), data + 1, len);
    gwHeader h;
    const gwUnpackResult result = gw_unpack(dgram.get(), len, sa, built, expected, h);
    if (result == GW_RX_OK) {
        if (len < GW_HEADER_LEN || h.length > len - GW_HEADER_LEN)
            std::abort();
        if (expected != 0 && h.command != expected && h.command != GW_CMD_ERROR)
            std::abort();
    } else {
        // A refused datagram that goes on as a plain peer-link message is
        // read within its bytes, and those are the bytes that arrived.
        if (gw_refused_is_peer_message(result, dgram.get(), len) &&
            std::memcmp(dgram.get(), data + 1, len) != 0)
            std::abort();
    }

    // The same bytes as a payload: packed and unpacked again unchanged.
    const uint32_t plen = len > GW_MAX_PAYLOAD ? GW_MAX_PAYLOAD : len;
    uint8_t block[GW_READ_CAPACITY];
    std::memcpy(block + GW_HEADER_LEN, data + 1, plen);
    const uint8_t hop[4] = {1, 2, 3, 4};
    const uint32_t wire = gw_pack(block, sizeof block, GW_CMD_DATA, plen, hop, sa, built);
    if (wire == 0 || gw_unpack(block, wire, sa, built, GW_CMD_DATA, h) != GW_RX_OK || h.length != plen ||
        std::memcmp(block + GW_HEADER_LEN, data + 1, plen) != 0)
        std::abort();
    return 0;
}
