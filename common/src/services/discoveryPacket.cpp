// The LAN device packet, the random token and the proof.
#include "services/discoveryPacket.h"

#include <cstdio>
#include <cstring>

#include "foundation/crc32.h"
#include "foundation/md5.h"
#include "foundation/randomBytes.h"
#include "foundation/rc4.h"

// Default key of both packing and unpacking, so the two ends need the same sixteen bytes. A packet
// enciphered under another key still passes the CRC, which covers the enciphered bytes, and
// deciphers to noise.
const uint8_t DISCOVERY_KEY[DISCOVERY_KEY_LENGTH] = {0x5b, 0xe1, 0xc0, 0x7a, 0x9d, 0x34, 0xf6, 0xe2,
                                                     0x8a, 0x0b, 0x7d, 0x19, 0xc4, 0xe6, 0xf3, 0x52};

namespace {

uint32_t read_be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace

bool pack_discovery_packet(uint8_t command, uint8_t *buffer, uint32_t capacity, uint32_t &total,
                           const void *payload, uint32_t length, const uint8_t *key)
{
    total = 0;
    // The header size is tested first so that the subtraction cannot wrap below zero; a capacity
    // of 1400 leaves 1392 bytes for the payload.
    if (length > DISCOVERY_MAX_LENGTH || capacity < DISCOVERY_HEADER_SIZE ||
        capacity - DISCOVERY_HEADER_SIZE < length || (length > 0 && !payload))
        return false;
    std::memset(buffer, 0, DISCOVERY_HEADER_SIZE);
    buffer[0] = DISCOVERY_VERSION;
    buffer[1] = command;
    total = DISCOVERY_HEADER_SIZE;
    // Without a payload the length and CRC fields stay zero from the memset, and unpacking accepts
    // that as it stands.
    if (length == 0)
        return true;
    uint8_t *body = buffer + DISCOVERY_HEADER_SIZE;
    std::memmove(body, payload, length);
    rc4_apply(key, DISCOVERY_KEY_LENGTH, body, length);
    // Taken after enciphering because the receiver checks the CRC before it deciphers.
    crc32_store_be(body, length, buffer + 4);
    // High byte first: a length of 300 is stored as 0x01, 0x2C.
    buffer[2] = static_cast<uint8_t>(length >> 8);
    buffer[3] = static_cast<uint8_t>(length);
    total = DISCOVERY_HEADER_SIZE + length;
    return true;
}

bool unpack_discovery_packet(uint8_t *packet, uint32_t received, uint16_t &length, const uint8_t *key)
{
    length = 0;
    if (received < DISCOVERY_HEADER_SIZE)
        return false;
    uint16_t claimed = discovery_length(packet);
    if (claimed == 0)
        return true;
    // A length beyond what arrived is refused like a damaged packet: the CRC
    // and the deciphering never reach past the received bytes.
    if (claimed > received - DISCOVERY_HEADER_SIZE)
        return false;
    uint8_t *body = packet + DISCOVERY_HEADER_SIZE;
    if (crc32_table(body, claimed) != read_be32(packet + 4))
        return false;
    // Reached only after the CRC matched, so a refused packet keeps its bytes unchanged.
    rc4_apply(key, DISCOVERY_KEY_LENGTH, body, claimed);
    length = claimed;
    return true;
}

std::string make_random_token(const std::string &random_device)
{
    uint8_t bytes[16];
    if (!random_bytes_from(random_device.c_str(), bytes, sizeof bytes))
        return std::string();
    std::string token = "tarv";
    char hex[3];
    for (uint8_t b : bytes) {
        // The zero padding (10 gives "0A") keeps every token at 36 characters.
        std::snprintf(hex, sizeof hex, "%02X", b);
        token += hex;
    }
    return token;
}

std::string make_enc_ni(const std::string &token, const std::string &ni, const std::string &address)
{
    uint8_t key[md5::DIGEST_LENGTH];
    md5_digest(token.data(), static_cast<uint32_t>(token.size()), key);
    // Joined without a separator, then enciphered in place, so the digest below covers the
    // enciphered bytes.
    std::string data = ni + address;
    rc4_apply(key, sizeof key, reinterpret_cast<uint8_t *>(data.data()), static_cast<uint32_t>(data.size()));
    return md5(data).hexdigest();
}
