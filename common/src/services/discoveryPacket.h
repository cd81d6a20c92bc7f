#pragma once
// The LAN device protocol's packet: an 8-byte clear header (version, command,
// payload length and CRC-32 of the enciphered payload, both big-endian) and a
// JSON payload enciphered with RC4 under the fixed device key. The same packet
// travels in UDP datagrams (search and control) and on the log export's TCP
// stream. Also here: the random "ni" token and the proof "enc_ni".

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint8_t DISCOVERY_VERSION = 2;
constexpr uint32_t DISCOVERY_HEADER_SIZE = 8;
// Requests and searches go to this port (host byte order; htons at the socket).
constexpr uint16_t DISCOVERY_PORT = 8200;
// Source port of requests sent through the tunnel; the answer comes back to it.
constexpr uint16_t DISCOVERY_TUNNEL_PORT = 9527;
// Largest datagram the asking side takes, and the largest reply a device sends.
constexpr uint32_t DISCOVERY_MAX_DATAGRAM = 1400;
// The payload length field's largest value, and what fits behind the header
// in a 65535-byte packet buffer.
constexpr uint32_t DISCOVERY_MAX_LENGTH = 65535;
constexpr uint32_t DISCOVERY_MAX_PAYLOAD = DISCOVERY_MAX_LENGTH - DISCOVERY_HEADER_SIZE;
constexpr uint32_t DISCOVERY_KEY_LENGTH = 16;

enum discoveryCommand : uint8_t {
    DDC_DISCOVER = 1,
    DDC_DISCOVER_REPLY = 2,
    DDC_GET_STATUS = 3,
    DDC_REBOOT = 4,
    DDC_REMOTE_MAINT = 5,
    DDC_EXPORT_LOG = 6,
    DDC_LOG_DATA = 7,
    DDC_DO_UPDATE = 8,
};

// The device key every packet payload is enciphered with.
extern const uint8_t DISCOVERY_KEY[DISCOVERY_KEY_LENGTH];

// Writes the packet into `buffer` (room for `capacity` bytes): header, then
// the payload enciphered. False (nothing written) when it does not fit or the
// payload is longer than the length field holds.
bool pack_discovery_packet(uint8_t command, uint8_t *buffer, uint32_t capacity, uint32_t &total,
                           const void *payload, uint32_t length, const uint8_t *key = DISCOVERY_KEY);

// The header's fields (no check beyond reading them).
inline uint8_t discovery_command(const uint8_t *packet)
{
    return packet[1];
}
inline uint16_t discovery_length(const uint8_t *packet)
{
    return static_cast<uint16_t>((packet[2] << 8) | packet[3]);
}

// Checks a packet of `received` bytes and deciphers its payload in place
// (behind the header). False for a packet shorter than its header, one whose
// length field claims more than arrived, or a CRC mismatch; a packet without
// payload is accepted unchecked. `length` is the payload length.
bool unpack_discovery_packet(uint8_t *packet, uint32_t received, uint16_t &length,
                             const uint8_t *key = DISCOVERY_KEY);

// "tarv" and 16 bytes of the named random device as 32 upper-case hex digits;
// empty when the bytes cannot be read.
std::string make_random_token(const std::string &random_device);

// The proof over "ni" and an address text: the lower-case hex MD5 of the text
// ni + address enciphered with RC4 under the MD5 of the token.
std::string make_enc_ni(const std::string &token, const std::string &ni, const std::string &address);
