#pragma once
// The message block of the data path: one 2048-byte pool block carrying one
// datagram from the gateway socket or one packet from the tunnel device,
// with the fields the frame path fills in while it routes it.
//
//   fields (addresses, ports, SA handle, pointers into the frame, lengths)
//   wire area: gwHeader (9 bytes) | frame: Ethernet header (14) | IP packet
//              | room for block padding, pad count and trailer
//
// A free block's first eight bytes hold the pool's free-list link; a block
// taken from a pool is zero-filled over its first TMSG_ZERO_FILL bytes only,
// then the fields are constructed in place.

#include <cstddef>
#include <cstdint>

#include "foundation/ipAddress.h"
#include "foundation/ipFrame.h"
#include "foundation/saTable.h"
#include "tunnel/gwPacket.h"

enum tunnelMsgType : uint8_t {
    TMSG_RX = 1, // a datagram from the gateway socket
    TMSG_TX = 2, // a packet from the tunnel device
    TMSG_DNS_QUERY = 3,
    TMSG_DNS_ANSWER = 4,
};

// What the frame path does with a frame (todo_proto).
enum todoProto : uint8_t {
    TODO_OTHER = 0,
    TODO_ARP = 1,
    TODO_ICMPV4 = 2,
    TODO_ICMPV6 = 3,
    TODO_DNS = 4, // UDP from or to port 53
    TODO_TCP = 5,
    TODO_UDP = 6,
};

constexpr uint32_t TMSG_BLOCK_SIZE = 2048;
// Bytes zero-filled when a block is taken: the fields and the frame's first
// part, never the whole block.
constexpr uint32_t TMSG_ZERO_FILL = 1670;
// A frame: the Ethernet header and at most 1500 IP bytes.
constexpr uint32_t TMSG_MAX_IP = 1500;
constexpr uint32_t TMSG_MAX_FRAME = ETH_HDR_LEN + TMSG_MAX_IP; // 1514
// The wire length a block is prepared with, and the frame length of a TX block.
constexpr uint32_t TMSG_PREPARED_WIRE = GW_HEADER_LEN + TMSG_MAX_IP; // 1509

struct tunnelMsgFields {
    uint8_t type = 0;            // tunnelMsgType
    uint8_t access_internet = 0; // routed to an internet exit
    uint8_t pack_later = 0;      // TX: packed with its handler's batch (wire_len already final)
    ipAddress outer_addr{};      // sender of an RX datagram; send-to address of a packed TX frame
    ipAddress dst{};             // inner destination
    ipAddress src{};             // inner source
    ipAddress next_hop{};        // the vip whose SA carries the frame
    ipAddress header_vip{};      // written into the gwHeader next-hop field
    uint16_t outer_port = 0;     // network byte order
    uint16_t dst_port = 0;       // network byte order
    uint16_t src_port = 0;       // network byte order
    uint16_t ether_type = 0;     // host order
    uint8_t proto = 0;           // IP protocol (upper layer for IPv6)
    uint8_t ttl = 0;             // TTL or hop limit
    uint8_t todo_proto = 0;      // todoProto
    uint8_t hop_field[4] = {};   // the received gwHeader next-hop field
    uint8_t link_is_gateway = 0; // the SA is the gateway's (counters)
    saRef sa;                    // the link's SA, or none
    uint8_t *eth = nullptr;      // Ethernet header (frame start)
    uint8_t *ip = nullptr;       // IP header
    uint8_t *l4 = nullptr;       // TCP/UDP/ICMP header
    uint8_t *payload = nullptr;  // layer-4 payload
    uint32_t wire_len = 0;       // capacity before a read, then the datagram length
    uint32_t frame_len = 0;      // frame bytes at frame()
    uint32_t rx_wire_len = 0;    // received datagram length after the trailer is removed
};

constexpr uint32_t TMSG_WIRE_OFFSET = (sizeof(tunnelMsgFields) + 15u) & ~15u;
// Bytes from the wire area to the end of the block: every gateway datagram
// is read into the whole of it.
constexpr uint32_t TMSG_WIRE_ROOM = TMSG_BLOCK_SIZE - TMSG_WIRE_OFFSET;

struct tunnelMsg : tunnelMsgFields {
    uint8_t wire[TMSG_WIRE_ROOM]; // never initialised by construction

    uint8_t *frame() { return wire + GW_HEADER_LEN; }
    const uint8_t *frame() const { return wire + GW_HEADER_LEN; }
};

static_assert(sizeof(tunnelMsg) == TMSG_BLOCK_SIZE);
// Pool blocks are 8-byte aligned (behind each chunk's 8-byte link).
static_assert(alignof(tunnelMsg) <= 8);
static_assert(TMSG_WIRE_ROOM >= GW_MAX_WIRE + ETH_HDR_LEN, "a 1514-byte frame packed in place fits");
static_assert(TMSG_ZERO_FILL > TMSG_WIRE_OFFSET && TMSG_ZERO_FILL < TMSG_BLOCK_SIZE);
