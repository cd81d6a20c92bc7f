#pragma once
// The ICMP echo used by the ping and hop-count probes: the 12-byte request this
// daemon sends, and a bounds-checked reader for the IPv4 datagrams a raw ICMP
// socket hands back (every ICMP packet the host receives, so nothing in them
// is trusted).
#include <cstddef>
#include <cstdint>

namespace icmpEcho {

constexpr size_t ECHO_REQUEST_LEN = 12; // header 8 + 4-byte time stamp
constexpr size_t ICMP_HEADER_LEN = 8;
constexpr size_t IPV4_MIN_HEADER_LEN = 20;
constexpr uint8_t IP_PROTO_ICMP = 1;

constexpr uint8_t TYPE_ECHO_REPLY = 0;
constexpr uint8_t TYPE_UNREACHABLE = 3;
constexpr uint8_t TYPE_ECHO_REQUEST = 8;
constexpr uint8_t TYPE_TIME_EXCEEDED = 11;

// Sequence field: 33434 as a little-endian host stores it.
constexpr uint8_t ECHO_SEQUENCE_BYTES[2] = {0x9A, 0x82};

// Offsets inside the ICMP message.
constexpr size_t OFF_TYPE = 0;
constexpr size_t OFF_CODE = 1;
constexpr size_t OFF_CHECKSUM = 2;
constexpr size_t OFF_IDENT = 4;
constexpr size_t OFF_SEQUENCE = 6;
constexpr size_t OFF_STAMP = 8;

// The request: type 8, code 0, checksum, identifier (host value, written in
// network order), the fixed sequence bytes, the time in ms big-endian.
void build_request(uint8_t out[ECHO_REQUEST_LEN], uint16_t identifier, uint32_t now_ms);

// One received IPv4 datagram. `icmp` points at the ICMP message inside the
// caller's buffer (when protocol is ICMP and at least the 8-byte header is
// there), `icmp_len` bytes long, never past the datagram.
struct ipv4Icmp {
    uint8_t ttl = 0;
    uint8_t protocol = 0;
    uint8_t source[4] = {};
    uint8_t type = 0;
    uint8_t code = 0;
    const uint8_t* icmp = nullptr;
    size_t icmp_len = 0;
};

// False when the bytes are not a whole IPv4 header (version, IHL, lengths).
// For protocol ICMP it also needs the 8-byte ICMP header.
bool parse_ipv4(const uint8_t* data, size_t len, ipv4Icmp& out);

// An echo reply to one of our requests: IPv4, protocol ICMP, type 0, our
// identifier and the 4-byte time stamp present. Gives the stamp and TTL.
bool parse_echo_reply(const uint8_t* data, size_t len, uint16_t identifier, uint32_t& stamp_ms, uint8_t& ttl);

// Hops from the TTL of a reply, assuming the sender started from 32, 64, 128
// or 255.
uint32_t hops_from_ttl(uint8_t ttl);

} // namespace icmpEcho
