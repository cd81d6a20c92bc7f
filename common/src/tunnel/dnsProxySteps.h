#pragma once
// The DNS proxy's steps over frame bytes (14-byte Ethernet header, IPv4 or
// IPv6, UDP, DNS), with no socket and no thread: the frame reader, the
// address rewriting, the local answer built in place, the choice of the way a
// query goes, and the answer frame built for the tunnel device. The rings
// that match answers to queries are in dnsProxyRing.h.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/ipAddress.h"

// Limits of the frames and messages the proxy takes.
constexpr uint32_t DNS_PROXY_FRAME_MAX = 546;       // longer frames are not DNS the proxy handles
constexpr uint32_t DNS_PROXY_TUNNEL_FRAME_MIN = 59; // a query or answer through the tunnel
constexpr uint32_t DNS_PROXY_ANSWER_MIN = 16;       // a message at the proxy client
constexpr uint32_t DNS_PROXY_ANSWER_MAX = 512;
constexpr uint32_t DNS_PROXY_LOCAL_TTL = 10;           // seconds, the local answers
constexpr uint32_t DNS_PROXY_ANSWER_FRAME_ROOM = 1500; // the buffer an answer frame is built in
constexpr uint16_t DNS_PROXY_PORT = 53;

// An Ethernet/IP/UDP frame as read: every offset lies inside the frame.
struct dnsFrame {
    uint32_t family = 0;  // 2 or 30
    uint32_t ip_len = 0;  // IP header length (IPv4 options included)
    uint32_t udp_off = 0; // from the frame start
    uint32_t dns_off = 0; // the UDP payload
    uint32_t dns_len = 0; // UDP length - 8, bounded by the frame
    ipAddress src{};
    ipAddress dst{};
    uint16_t src_port = 0; // network byte order
    uint16_t dst_port = 0; // network byte order
    uint16_t ip_id = 0;    // network byte order; 0 for IPv6
};

// Reads an IPv4 (IHL >= 5, no fragment) or IPv6 (UDP as the next header)
// UDP frame of `length` bytes. False for anything else, or when a length
// field reaches past the frame.
bool dns_frame_read(const uint8_t *frame, uint32_t length, dnsFrame &out);

// Recomputes the UDP checksum (IPv4 or IPv6 pseudo header) and the IPv4
// header checksum of a frame read by dns_frame_read; lengths are kept.
void dns_frame_checksums(uint8_t *frame, const dnsFrame &f);

// Replaces the destination (or source) address and fixes the checksums.
// False, with nothing changed, when the address is not of the frame's family.
bool dns_pkg_change_ip(uint8_t *frame, dnsFrame &f, const ipAddress &address, bool destination);

// What a local answer carries.
struct dnsLocalAnswer {
    uint16_t query_type = 0;
    uint8_t rcode = 0;                           // 0, or 5 (refused)
    ipAddress address{};                         // A / AAAA / SRV target address
    std::string host;                            // PTR and SRV target name
    uint16_t priority = 0, weight = 0, port = 0; // SRV, host order
};

// Turns the query frame around in place into the answer (addresses, ports
// and MACs swapped, the DNS part answered with TTL 10) and fixes lengths and
// checksums. `capacity` is the buffer's room from `frame` on. False, with the
// frame left unusable only when it was not a query frame to begin with.
bool dns_local_answer(uint8_t *frame, uint32_t length, uint32_t capacity, const dnsLocalAnswer &answer,
                      uint32_t &new_length);

// The way a query for a name outside the virtual network goes.
enum dnsRoute : int {
    DNS_ROUTE_PROXY = 0,  // to the upstream servers through the proxy client
    DNS_ROUTE_DROP = 1,   // the exit's address cannot be had
    DNS_ROUTE_TUNNEL = 2, // through the tunnel to the exit's servers
    DNS_ROUTE_BOTH = 3,   // the exit looks unresponsive: both ways
};
dnsRoute dns_choose_route(bool has_exit, bool listed, bool exit_vip_known, bool tunnel_ring_healthy);

// The answer frame for the tunnel device: Ethernet (dst_mac <- src_mac,
// EtherType by the family of `from`), IP from `from` to `to` with the
// identification `ip_id` (network order) and TTL 122, UDP from port 53 to
// `to_port` (network order), then the DNS message; lengths and checksums set.
bool dns_build_answer_frame(uint8_t *out, uint32_t capacity, const uint8_t *dst_mac, const uint8_t *src_mac,
                            const ipAddress &from, const ipAddress &to, uint16_t ip_id, uint16_t to_port,
                            const uint8_t *dns, uint32_t dns_len, uint32_t &out_len);

// The question section of a message (each question's name as on the wire,
// then type and class): its offset is 12; false when there is no question or
// a name is compressed or malformed.
bool dns_question_span(const uint8_t *dns, uint32_t length, uint32_t &question_len);
