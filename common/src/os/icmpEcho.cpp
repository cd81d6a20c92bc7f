/*
 * Builds the echo request and reads the raw IPv4 datagrams that come back. parse_echo_reply runs
 * parse_ipv4 first, then matches type, length and identifier before it hands out the time stamp
 * that build_request put into the message. No state is kept between calls, and a parsed message
 * points into the caller's buffer.
 */
#include "os/icmpEcho.h"

#include <cstring>

#include "foundation/ipAddress.h"

namespace icmpEcho {

void build_request(uint8_t out[ECHO_REQUEST_LEN], uint16_t identifier, uint32_t now_ms)
{
    // The checksum field has to be zero while the sum is taken, and this clearing ensures it.
    std::memset(out, 0, ECHO_REQUEST_LEN);
    out[OFF_TYPE] = TYPE_ECHO_REQUEST;
    out[OFF_CODE] = 0;
    out[OFF_IDENT] = uint8_t(identifier >> 8);
    out[OFF_IDENT + 1] = uint8_t(identifier);
    out[OFF_SEQUENCE] = ECHO_SEQUENCE_BYTES[0];
    out[OFF_SEQUENCE + 1] = ECHO_SEQUENCE_BYTES[1];
    out[OFF_STAMP] = uint8_t(now_ms >> 24);
    out[OFF_STAMP + 1] = uint8_t(now_ms >> 16);
    out[OFF_STAMP + 2] = uint8_t(now_ms >> 8);
    out[OFF_STAMP + 3] = uint8_t(now_ms);
    // The checksum is stored in the memory order its words were summed in.
    uint16_t sum = ip_checksum(out, ECHO_REQUEST_LEN);
    std::memcpy(out + OFF_CHECKSUM, &sum, 2);
}

bool parse_ipv4(const uint8_t* data, size_t len, ipv4Icmp& out)
{
    out = ipv4Icmp{};
    if (data == nullptr || len < IPV4_MIN_HEADER_LEN)
        return false;
    if ((data[0] >> 4) != 4)
        return false;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, a larger nibble means
    // options before the payload.
    size_t header = size_t(data[0] & 0x0F) * 4;
    if (header < IPV4_MIN_HEADER_LEN || header > len)
        return false;
    // The total length may only shorten what was read, never lengthen it.
    size_t total = (size_t(data[2]) << 8) | data[3];
    if (total >= header && total < len)
        len = total;
    out.ttl = data[8];
    out.protocol = data[9];
    std::memcpy(out.source, data + 12, 4);
    // Other protocols succeed too, but with icmp left null, so check protocol before reading the
    // message.
    if (out.protocol != IP_PROTO_ICMP)
        return true;
    if (len - header < ICMP_HEADER_LEN)
        return false;
    out.icmp = data + header;
    out.icmp_len = len - header;
    out.type = out.icmp[OFF_TYPE];
    out.code = out.icmp[OFF_CODE];
    return true;
}

bool parse_echo_reply(const uint8_t* data, size_t len, uint16_t identifier, uint32_t& stamp_ms, uint8_t& ttl)
{
    ipv4Icmp p;
    if (!parse_ipv4(data, len, p) || p.protocol != IP_PROTO_ICMP)
        return false;
    if (p.type != TYPE_ECHO_REPLY || p.icmp_len < ECHO_REQUEST_LEN)
        return false;
    uint16_t id = uint16_t((p.icmp[OFF_IDENT] << 8) | p.icmp[OFF_IDENT + 1]);
    if (id != identifier)
        return false;
    const uint8_t* s = p.icmp + OFF_STAMP;
    stamp_ms = (uint32_t(s[0]) << 24) | (uint32_t(s[1]) << 16) | (uint32_t(s[2]) << 8) | s[3];
    ttl = p.ttl;
    return true;
}

// Takes the smallest listed start not below ttl: 57 gives 64 - 57 = 7, 32 gives 0 and 33 gives 31.
uint32_t hops_from_ttl(uint8_t ttl)
{
    if (ttl < 33)
        return 32u - ttl;
    if (ttl < 65)
        return 64u - ttl;
    if (ttl < 129)
        return 128u - ttl;
    return 255u - ttl;
}

} // namespace icmpEcho
