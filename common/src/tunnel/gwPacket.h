#pragma once
// The gateway packet: one UDP datagram per message.
//
//   header (9 bytes, big-endian fields)
//     0..1  command (gwCommand)
//     2..3  payload length, without any padding
//     4     flags: version 2 in bits 1-3; a sender writes 0x04, a receiver
//           requires (flags & 0x0E) == 0x04
//     5..8  next-hop vip (IPv4 bytes; FF FF FF FF for no address)
//   payload
//
// Commands 31, 32 and 34 with fewer than 13 payload bytes are zero-padded to
// 22 bytes. Once the link has an SA the whole message, header included, is
// encrypted in place (AES: zero-padded to whole blocks first). Once the tunnel
// is built a pad-count byte and a trailer follow: the HMAC over everything
// before it, or 16 zero bytes for a suite without HMAC.
//
//   plain (HELO to R3) | encrypted (configuration, build) |
//   encrypted + pad count + trailer (built)

#include <cstddef>
#include <cstdint>

#include "foundation/ipAddress.h"

struct saCipher;

enum gwCommand : uint16_t {
    GW_CMD_DATA = 1,
    GW_CMD_ERROR = 11,
    GW_CMD_HELO = 14,
    GW_CMD_R3 = 15,
    GW_CMD_I1 = 24,
    GW_CMD_I2 = 25,
    GW_CMD_I3 = 26,
    GW_CMD_R1 = 27,
    GW_CMD_R2 = 28,
    GW_CMD_CONFIG_GET = 31,
    GW_CMD_BUILD = 32,
    GW_CMD_LOGOUT = 34,
};

enum gwHeaderOffset : uint32_t {
    GW_OFF_COMMAND = 0,
    GW_OFF_LENGTH = 2,
    GW_OFF_FLAGS = 4,
    GW_OFF_NEXT_HOP = 5,
};

constexpr uint32_t GW_HEADER_LEN = 9;
constexpr uint32_t GW_MAX_PAYLOAD = 1500;
constexpr uint8_t GW_FLAGS_SEND = 0x04;
constexpr uint8_t GW_FLAGS_VERSION_MASK = 0x0E;
constexpr uint8_t GW_FLAGS_KEEP_MASK = 0xF1;
// Short control messages are padded to this wire length.
constexpr uint32_t GW_SHORT_WIRE_LEN = 22;
constexpr uint32_t GW_SHORT_PAYLOAD = GW_SHORT_WIRE_LEN - GW_HEADER_LEN;
constexpr uint32_t GW_PAD_COUNT_LEN = 1;
constexpr uint32_t GW_MAX_BLOCK_PAD = 15;
constexpr uint32_t GW_MAX_MAC_LEN = 20;
constexpr uint32_t GW_ZERO_TRAILER_LEN = 16;
// Shortest built datagram with an HMAC and without one.
constexpr uint32_t GW_MIN_BUILT_HMAC = 21;
constexpr uint32_t GW_MIN_BUILT_ZERO = 17;
// The largest datagram: header, payload, block padding, pad count, trailer.
constexpr uint32_t GW_MAX_WIRE =
    GW_HEADER_LEN + GW_MAX_PAYLOAD + GW_MAX_BLOCK_PAD + GW_PAD_COUNT_LEN + GW_MAX_MAC_LEN;
// Gateway datagrams are read into the message block's whole area.
constexpr uint32_t GW_READ_CAPACITY = 2048;
static_assert(GW_MAX_WIRE <= GW_READ_CAPACITY);

struct gwHeader {
    uint16_t command = 0;
    uint16_t length = 0; // payload bytes
    uint8_t flags = GW_FLAGS_SEND;
    uint8_t next_hop[4] = {};
};

void gw_header_encode(const gwHeader &h, uint8_t out[GW_HEADER_LEN]);
// Reads the 9 bytes at in.
gwHeader gw_header_decode(const uint8_t in[GW_HEADER_LEN]);
// The next-hop field of an address: its first four bytes for families 2 and
// 30, FF FF FF FF for any other (null: 0.0.0.0, as control messages carry).
void gw_next_hop_field(const ipAddress *address, uint8_t out[4]);

// Wire length before encryption: 9 + P, or 22 for a short control message.
uint32_t gw_plain_wire_len(uint16_t command, uint32_t payload_len);
// Whole datagram length for a payload of payload_len bytes.
uint32_t gw_wire_len(uint16_t command, uint32_t payload_len, const saCipher *sa, bool built);

// Packs the message in buffer (its payload already at offset 9) in place:
// header, padding, encryption and, when built, pad count and trailer. sa null
// sends plain text. Returns the datagram length; 0 (nothing changed) for a
// payload over 1500 bytes or a capacity too small for the datagram.
uint32_t gw_pack(uint8_t *buffer, uint32_t capacity, uint16_t command, uint32_t payload_len,
                 const uint8_t next_hop[4], const saCipher *sa, bool built);

// One message of gw_pack_many: its buffer (payload at offset 9), payload
// length and next-hop field; `length` receives what gw_pack returns.
struct gwPackJob {
    uint8_t *buffer = nullptr;
    uint32_t payload_len = 0;
    uint8_t next_hop[4] = {};
    uint32_t length = 0;
};
// Messages gw_pack_many ciphers in one go (more are taken in turns).
constexpr size_t GW_PACK_MANY_MAX = 32;

// gw_pack over several messages of one command under one link: each buffer
// ends as gw_pack leaves it, but the cipher works on several messages side
// by side (AES-CBC: independent chains interleaved, saCipher::encrypt_many_func;
// HMAC-SHA1 trailers two at a time, saCipher::hmac_pair_func).
void gw_pack_many(gwPackJob *jobs, size_t count, uint32_t capacity, uint16_t command, const saCipher *sa,
                  bool built);

// Why a received datagram was dropped.
enum gwUnpackResult : int {
    GW_RX_OK = 0,
    GW_RX_TOO_SHORT = 1, // shorter than pad count and trailer
    GW_RX_HMAC = 2,      // trailer mismatch
    GW_RX_DECRYPT = 3,   // the cipher refused the length (AES: not whole blocks)
    GW_RX_SMALL = 4,     // no whole header
    GW_RX_VERSION = 5,
    GW_RX_COMMAND = 6, // neither the expected command nor the error command
    GW_RX_LENGTH = 7,  // the header announces more payload than arrived
};

// Checks and decrypts a datagram in place, in this order: trailer (when
// built), decryption (with an SA), header size, version, command filter
// (expected 0 takes any), announced length. On GW_RX_OK the header is in h and
// its h.length payload bytes start at buffer + 9. Drops are logged with the
// sender (port in network order) when one is given.
gwUnpackResult gw_unpack(uint8_t *buffer, uint32_t length, const saCipher *sa, bool built, uint16_t expected,
                         gwHeader &h, const ipAddress *from = nullptr, uint16_t from_port = 0);

// A datagram from the address and port of a link's RX SA that the SA's
// check refused: true when it goes on as plain UDP to the peer-link
// controller. The peer sends its plain peer-link messages (a challenge, the
// answer to one, a resend of a request) from the same socket as its link
// frames, so they arrive from the link's address; a refusal at the trailer
// or its length leaves the bytes untouched, and only a whole peer-link
// packet (header and CRC) goes on. Plain UDP proves nothing there, as from
// any other address.
bool gw_refused_is_peer_message(gwUnpackResult result, const uint8_t *wire, uint32_t length);

// Equality of two byte strings in time independent of where they differ.
bool gw_equal_const_time(const uint8_t *a, const uint8_t *b, size_t length);

// The keepalive echo frame sent through an SA: Ethernet (to the SA's peer
// MAC, from the own MAC), IPv4 ICMP echo request from the own vip to the SA's
// vip, identifier the process id, sequence the SA's count of keepalives, data
// the 4-byte millisecond stamp and GW_KEEPALIVE_TEXT. Written at frame (at
// least GW_MAX_PAYLOAD bytes); its length, 0 when it cannot be built.
constexpr char GW_KEEPALIVE_TEXT[] = "This is a keepalive packet .";
constexpr uint32_t GW_KEEPALIVE_TEXT_LEN = sizeof(GW_KEEPALIVE_TEXT) - 1; // 28
uint32_t gw_build_keepalive_frame(uint8_t *frame, const uint8_t peer_mac[6], const uint8_t own_mac[6],
                                  const ipAddress &peer_vip, const ipAddress &own_vip, uint16_t identifier,
                                  uint16_t sequence);
