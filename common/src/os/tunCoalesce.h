#pragma once
// Joins consecutive TCP packets of one flow, bound for a tunnel device with
// offloads, into one write the kernel cuts up again (one pass through its
// stack instead of one per packet). Packets join when they have the same
// addresses, ports, IP header fields (but length, identification and
// checksum: IPv4 identifications count up by one, or the packets forbid
// fragmentation), acknowledgement, window and options; their sequence
// numbers follow on without a gap; every payload but the last has the
// first's size and the last is no larger; only ACK (and ECE) is set, with PSH
// allowed on the last; each carries a valid checksum (a damaged packet goes
// on alone, for the kernel to drop as it does now); and the joined IP packet
// stays within 65535 bytes. IPv4 without options and IPv6 without extension
// headers only.
//
// Fed bytes only: the caller writes the device header and the joined
// headers this builds, followed by the payloads of the packets in order.

#include <cstdint>

#include "os/tunOffload.h"

// Most packets one write joins.
constexpr uint32_t TUN_COALESCE_MAX = 64;
// Room for the joined IP and TCP headers (IPv6 and a TCP header with
// options).
constexpr uint32_t TUN_COALESCE_HEADER_ROOM = 40 + 60;

// How many of the `count` packets (bare IP packets) from the first join it
// in one write: 1 when the first joins none.
uint32_t tun_coalesce_count(const uint8_t *const *packets, const uint32_t *lengths, uint32_t count);

// For packets[0..n) that tun_coalesce_count joined (n of at least 2): the
// device header into `vnet` and the joined IP and TCP headers into `headers`
// (TUN_COALESCE_HEADER_ROOM bytes); returns the headers' length. Packet i's
// payload starts at that length in packets[i]. 0 when they do not join.
uint32_t tun_coalesce_headers(const uint8_t *const *packets, const uint32_t *lengths, uint32_t n,
                              uint8_t *vnet, uint8_t *headers);
