#pragma once
// The byte-level steps of the frame path, fed a frame and its length (and
// what they need of the tunnel's state as plain values), never a socket or a
// table: classification, the receive accept rule, the transmit next hop,
// ARP, the keepalive trigger and echo reply, and the TCP MSS clamp. Every
// step reads only inside the length it is given.
//
// Frame: Ethernet II header (dst MAC, src MAC, EtherType), then an IPv4 or
// IPv6 packet or the 28-byte ARP packet.

#include <cstddef>
#include <cstdint>

#include "foundation/ipAddress.h"
#include "foundation/ipFrame.h"
#include "tunnel/tunnelMsg.h"

enum : uint16_t {
    ETHERTYPE_ARP = 0x0806,
};

// ARP over Ethernet for IPv4.
enum : uint32_t {
    ARP_PACKET_LEN = 28,
    ARP_FRAME_LEN = ETH_HDR_LEN + ARP_PACKET_LEN, // 42
    ARP_OFF_HTYPE = 0,
    ARP_OFF_PTYPE = 2,
    ARP_OFF_HLEN = 4,
    ARP_OFF_PLEN = 5,
    ARP_OFF_OP = 6,
    ARP_OFF_SHA = 8,
    ARP_OFF_SPA = 14,
    ARP_OFF_THA = 18,
    ARP_OFF_TPA = 24,
};
enum : uint16_t {
    ARP_HTYPE_ETHER = 1,
    ARP_OP_REQUEST = 1,
    ARP_OP_REPLY = 2,
};

enum : uint32_t {
    TCP_OPT_END = 0,
    TCP_OPT_NOP = 1,
    TCP_OPT_MSS = 2,
    TCP_OPT_MSS_LEN = 4,
    ICMP_OFF_TYPE = 0,
    ICMP_OFF_ID = 4,
    ICMP_OFF_SEQ = 6,
    ICMP_OFF_STAMP = 8,
    ICMP_ECHO_REPLY = 0,
    KEEPALIVE_TRIGGER_LEN = 4, // the IPv4 vip a keepalive trigger names
    DNS_PORT = 53,
};

// What classification found. Offsets are from the frame's start; ports in
// network byte order as they stand in the frame.
struct frameInfo {
    uint16_t ether_type = 0;
    uint8_t proto = 0;
    uint8_t ttl = 0;
    uint8_t todo_proto = TODO_OTHER;
    ipAddress src{};
    ipAddress dst{};
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    uint32_t ip_off = 0;
    uint32_t l4_off = 0;
    uint32_t payload_off = 0;
    // The frame's length as its IP header gives it (never beyond the bytes
    // given): bytes behind the IP packet are not part of the frame.
    uint32_t frame_len = 0;
};

// Classifies a frame of `length` bytes. False when it is neither IPv4, IPv6
// nor ARP, or too short for what its headers announce: IPv4 needs IHL >= 5
// and the header within the frame, an IP length within the frame; TCP needs
// its whole header (data offset >= 5), UDP its 8 bytes, before any port or
// pointer is taken. A non-first IPv4 fragment carries no layer-4 header and
// classifies as TODO_OTHER. IPv6 extension headers are walked while at
// least 3 payload bytes remain.
bool parse_frame(const uint8_t *frame, uint32_t length, frameInfo &out);

// The classification a block carries, as the steps below take it.
inline frameInfo frame_info_of(const tunnelMsg *m)
{
    frameInfo fi;
    const uint8_t *frame = m->frame();
    fi.ether_type = m->ether_type;
    fi.proto = m->proto;
    fi.ttl = m->ttl;
    fi.todo_proto = m->todo_proto;
    fi.src = m->src;
    fi.dst = m->dst;
    fi.src_port = m->src_port;
    fi.dst_port = m->dst_port;
    fi.ip_off = m->ip != nullptr ? uint32_t(m->ip - frame) : 0;
    fi.l4_off = m->l4 != nullptr ? uint32_t(m->l4 - frame) : 0;
    fi.payload_off = m->payload != nullptr ? uint32_t(m->payload - frame) : 0;
    fi.frame_len = m->frame_len;
    return fi;
}

// The EtherType of a packet read from the tunnel device, from its version
// nibble: 4 gives 0x0800, 6 gives 0x86DD, anything else 0.
uint16_t ether_type_of_packet(const uint8_t *packet, uint32_t length);

// ---- receive accept rule ----

enum rxVerdict : int {
    RX_ACCEPT = 0,
    RX_DROP_OTHER_HOP = 1, // the header names another device as next hop
    RX_DROP_NOT_IN_EROUTE = 2,
    RX_DROP_HOPS = 3, // from outside, too few hops away
};

struct rxAcceptInput {
    bool is_ip = false;                 // IPv4 or IPv6 (ARP and others are accepted)
    const uint8_t *hop_field = nullptr; // the gwHeader next-hop field (4 bytes)
    ipAddress own_vip{};
    bool in_eroute = false; // the inner source matched the eroute table
    uint32_t exits = 0;     // internet exits
    bool smartnode = false;
    uint8_t ttl = 0;
};

// The hop count the TTL rule derives: 32, 64, 128 or 255 minus the TTL.
int rx_hops_from_ttl(uint8_t ttl);
rxVerdict rx_accept_rule(const rxAcceptInput &in, int *hops = nullptr);

// What a frame under a peer's own link SA may carry as its inner source:
// the peer's vip, a subnet the eroute table routes to that peer, or, from a
// peer that is an internet exit, an address outside the table. Anything
// else (another device's vip or subnet) is a member speaking in another's
// name and is dropped.
struct linkSourceInput {
    ipAddress src{};  // the frame's inner source
    ipAddress peer{}; // the vip of the SA the frame came under
    bool in_eroute = false;
    uint32_t flag = 0;   // of the eroute match: 1 a vip, 2 a routed subnet
    ipAddress payload{}; // of the eroute match: the vip that routes it
    bool peer_is_exit = false;
};
bool link_source_allowed(const linkSourceInput &in);

// ---- transmit next hop ----

struct txRoute {
    ipAddress next_hop{};
    ipAddress header_vip{};
    bool access_internet = false;
};

// The exit index of a destination: ip_port_hash(destination, 8888, exits),
// index 0 for any frame to port 53 and for an index not below the count.
uint32_t tx_exit_index(const ipAddress &destination, uint16_t dst_port, uint32_t exits);
// Host route (flag 1): header vip 255.255.255.255, next hop the destination;
// any other flag: next hop = header vip = the entry's payload.
void tx_route_from_eroute(const ipAddress &destination, const ipAddress &payload, uint32_t flag,
                          txRoute &out);

// ---- ARP ----

struct arpInfo {
    uint16_t op = 0;
    const uint8_t *sender_mac = nullptr;
    ipAddress sender_ip{};
    const uint8_t *target_mac = nullptr;
    ipAddress target_ip{};
};

// An IPv4-over-Ethernet ARP frame of at least 42 bytes; false otherwise.
bool arp_parse(const uint8_t *frame, uint32_t length, arpInfo &out);
// The 42-byte reply to a request: to the requester, from own MAC and vip
// (whatever target the request named).
void arp_build_reply(const uint8_t *request, const uint8_t own_mac[6], const ipAddress &own_vip,
                     uint8_t out[ARP_FRAME_LEN]);
// The 42-byte broadcast request for `target` from own MAC and vip.
void arp_build_request(const uint8_t own_mac[6], const ipAddress &own_vip, const ipAddress &target,
                       uint8_t out[ARP_FRAME_LEN]);

// ---- keepalive ----

// A keepalive trigger: a UDP frame from the keepalive socket's port (network
// order) with at least 4 payload bytes; `vip` is the IPv4 address they hold.
bool keepalive_trigger(const uint8_t *frame, const frameInfo &info, uint16_t keepalive_port, ipAddress &vip);

// An echo reply to this process's keepalive: IPv4 ICMP type 0 with the
// process's identifier (host order, low 16 bits of the pid), at least the
// 8-byte header and the 4-byte stamp. Sequence and stamp are read big-endian.
bool keepalive_echo_reply(const uint8_t *frame, const frameInfo &info, uint16_t identifier,
                          uint16_t &sequence, uint32_t &stamp);

// ---- MSS clamp ----

// On a TCP SYN (RST clear) with options, sets an MSS option above `cap` to
// `cap` and fixes the checksums (IPv4 pseudo header and header checksum;
// IPv6 pseudo header). The option walk stays inside the TCP header, the
// header inside the frame. True when the MSS was changed; `old_mss` holds
// the first value clamped (when none was: the last value found).
bool clamp_tcp_mss(uint8_t *frame, const frameInfo &info, uint16_t cap, uint16_t &old_mss);

// "title [length]" and sixteen bytes a line as hex groups and printable
// characters, when the logger passes `level` for `module`.
void log_hexdump(int level, int module, const char *title, const uint8_t *data, uint32_t length);
