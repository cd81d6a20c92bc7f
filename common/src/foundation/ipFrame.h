#pragma once
// Internet checksums and the builders that write or turn around the
// Ethernet-style frames of the tunnel (14-byte Ethernet header, then an IPv4
// or IPv6 packet). Every builder checks the room it is given and every
// reverser checks the lengths inside the frame before it moves a byte.

#include <cstddef>
#include <cstdint>

struct ipAddress;

// Frame layout.
enum : size_t {
    ETH_HDR_LEN = 14,
    ETH_DST_OFF = 0,
    ETH_SRC_OFF = 6,
    ETH_TYPE_OFF = 12,

    IPV4_HDR_LEN = 20, // without options
    IPV4_VER_IHL_OFF = 0,
    IPV4_TOS_OFF = 1,
    IPV4_TOTLEN_OFF = 2,
    IPV4_ID_OFF = 4,
    IPV4_FRAG_OFF = 6,
    IPV4_TTL_OFF = 8,
    IPV4_PROTO_OFF = 9,
    IPV4_CSUM_OFF = 10,
    IPV4_SRC_OFF = 12,
    IPV4_DST_OFF = 16,

    IPV6_HDR_LEN = 40,
    IPV6_PLEN_OFF = 4,
    IPV6_NEXT_OFF = 6,
    IPV6_HOPS_OFF = 7,
    IPV6_SRC_OFF = 8,
    IPV6_DST_OFF = 24,

    UDP_HDR_LEN = 8,
    UDP_SPORT_OFF = 0,
    UDP_DPORT_OFF = 2,
    UDP_LEN_OFF = 4,
    UDP_CSUM_OFF = 6,

    TCP_HDR_MIN = 20, // without options
    TCP_OFF_FLAGS = 13,
    TCP_OFF_CSUM = 16,

    ICMP_ECHO_HDR_LEN = 8,   // type, code, checksum, identifier, sequence
    ICMP_ECHO_STAMP_LEN = 4, // big-endian milliseconds before the payload

    // Offsets from the start of a frame.
    FRAME_IPV4_OFF = ETH_HDR_LEN,                                                        // 14
    FRAME_IPV4_UDP_OFF = ETH_HDR_LEN + IPV4_HDR_LEN,                                     // 34
    FRAME_IPV6_UDP_OFF = ETH_HDR_LEN + IPV6_HDR_LEN,                                     // 54
    FRAME_IPV4_UDP_HDRS = FRAME_IPV4_UDP_OFF + UDP_HDR_LEN,                              // 42
    FRAME_IPV6_UDP_HDRS = FRAME_IPV6_UDP_OFF + UDP_HDR_LEN,                              // 62
    FRAME_IPV4_ICMP_HDRS = FRAME_IPV4_UDP_OFF + ICMP_ECHO_HDR_LEN + ICMP_ECHO_STAMP_LEN, // 46
    FRAME_IPV6_ICMP_HDRS = FRAME_IPV6_UDP_OFF + ICMP_ECHO_HDR_LEN + ICMP_ECHO_STAMP_LEN, // 66
};

enum : uint16_t {
    ETHERTYPE_IPV4 = 0x0800,
    ETHERTYPE_IPV6 = 0x86DD,
    IPV4_FLAG_DF = 0x4000, // in the fragment field
};

enum : uint8_t {
    IP_PROTO_HOPOPTS = 0,
    IP_PROTO_ICMP = 1,
    IP_PROTO_TCP = 6,
    IP_PROTO_UDP = 17,
    IP_PROTO_ROUTING = 43,
    IP_PROTO_FRAGMENT = 44,
    IP_PROTO_AH = 51,
    IP_PROTO_ICMPV6 = 58,
    IP_PROTO_NONE = 59,
    IP_PROTO_DSTOPTS = 60,

    IP_TTL_UDP = 122,  // IPv4 TTL and IPv6 hop limit of built UDP frames
    IP_TTL_ICMP = 128, // and of built echo requests
    ICMP_ECHO_REQUEST = 8,
    ICMPV6_ECHO_REQUEST = 128,

    TCP_FLAG_FIN = 0x01,
    TCP_FLAG_SYN = 0x02,
    TCP_FLAG_RST = 0x04,
    TCP_FLAG_PSH = 0x08,
    TCP_FLAG_ACK = 0x10,
    TCP_FLAG_ECE = 0x40,
    TCP_FLAG_CWR = 0x80,
};

// RFC 1071 checksum of length bytes; store the result in the order the words
// were read (memcpy of the u16) and it is right on any byte order.
uint16_t ip_checksum(const void *data, size_t length);

// TCP/UDP checksum over the IPv4 pseudo header; source and destination point
// at the 4 address bytes as they stand in the IP header.
uint16_t pseudo_header_checksum(uint8_t protocol, const void *segment, size_t length, const void *source,
                                const void *destination);

// The same over the IPv6 pseudo header (16-byte addresses, the upper-layer
// length and next header). Not folded to 0xFFFF: callers sending UDP do that.
uint16_t ipv6_pseudo_header_checksum(uint8_t next_header, const void *segment, size_t length,
                                     const void *source, const void *destination);

// Turns a received Ethernet/IP/UDP frame around in place for the reply: MACs,
// addresses and ports swapped, IPv4 options or IPv6 extension headers removed
// (the UDP header then sits at offset 34 or 54), IP total/payload length and
// UDP checksum zeroed for the caller to fill. False, with nothing changed,
// for a frame that is short, not IPv4/IPv6 UDP, or whose length fields do not
// fit the frame. The out pointers may be null.
bool reverse_udp_frame(uint8_t *frame, size_t length, uint8_t **ip4_hdr, uint8_t **ip6_hdr, uint8_t **udp_hdr,
                       size_t *header_len);

// Writes the Ethernet, IPv4 (version 4, IHL 5, TTL 122, protocol 17, checksum
// 0, total length left to the caller) or IPv6 (next header 17, payload length
// left to the caller) and UDP headers (lengths and checksum 0). Ports and the
// IPv4 identification are in network order. False when capacity is below the
// 42 or 62 bytes written, for another EtherType, or when an address is not of
// the EtherType's family.
bool build_eth_ip_header(uint8_t *frame, size_t capacity, uint16_t ether_type, const uint8_t *dst_mac,
                         const uint8_t *src_mac, const ipAddress &dst, const ipAddress &src, uint16_t ip_id,
                         uint16_t dst_port, uint16_t src_port, uint8_t **ip4_hdr, uint8_t **ip6_hdr,
                         uint8_t **udp_hdr, size_t *header_len);

// A whole Ethernet/IP/UDP frame with lengths and checksums; the EtherType
// follows the addresses' family. False when the frame would not fit capacity,
// the families differ, or the payload is too long for an IP packet.
bool build_udp_frame(uint8_t *frame, size_t *out_len, const uint8_t *payload, size_t payload_len,
                     size_t capacity, const uint8_t *dst_mac, const uint8_t *src_mac, const ipAddress &dst,
                     const ipAddress &src, uint16_t dst_port, uint16_t src_port);

// An Ethernet + IPv4 + ICMP echo request (EtherType 0x0800) or Ethernet + IPv6
// + ICMPv6 echo request (0x86DD), with a 4-byte big-endian millisecond stamp
// before the payload and valid checksums. identifier and sequence are host
// order. Out length: payload + 46 (IPv4) or payload + 66 (IPv6).
bool build_icmp_echo_frame(uint8_t *frame, size_t *out_len, const uint8_t *payload, size_t payload_len,
                           size_t capacity, uint16_t ether_type, const uint8_t *dst_mac,
                           const uint8_t *src_mac, const ipAddress &dst, const ipAddress &src,
                           uint16_t identifier, uint16_t sequence);
