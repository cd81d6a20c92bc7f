#pragma once
// The 10-byte header a tunnel device opened with offloads puts in front of
// every packet (the virtio-net header layout, in host byte order), and the
// checksum arithmetic the segment splitter and coalescer share. Pure byte
// code: no device, no system header.

#include <cstddef>
#include <cstdint>

#include "foundation/ipFrame.h"

constexpr uint32_t VNET_HDR_LEN = 10;

// Flags.
constexpr uint8_t VNET_F_NEEDS_CSUM = 1; // L4 checksum left to fill: from csum_start to the end
constexpr uint8_t VNET_F_DATA_VALID = 2;
// Segmentation kinds (gso_type); VNET_GSO_ECN is a flag bit beside them.
constexpr uint8_t VNET_GSO_NONE = 0;
constexpr uint8_t VNET_GSO_TCPV4 = 1;
constexpr uint8_t VNET_GSO_UDP = 3; // IP fragmentation: never offered, refused
constexpr uint8_t VNET_GSO_TCPV6 = 4;
constexpr uint8_t VNET_GSO_UDP_L4 = 5;
constexpr uint8_t VNET_GSO_ECN = 0x80;

// The largest packet one read of such a device can carry.
constexpr uint32_t VNET_MAX_PACKET = 65535;

struct vnetHeader {
    uint8_t flags = 0;
    uint8_t gso_type = VNET_GSO_NONE;
    uint16_t hdr_len = 0;
    uint16_t gso_size = 0;
    uint16_t csum_start = 0;
    uint16_t csum_offset = 0;
};

// `bytes` holds at least VNET_HDR_LEN bytes.
vnetHeader vnet_header_load(const uint8_t *bytes);
void vnet_header_store(const vnetHeader &header, uint8_t *bytes);

// One's-complement arithmetic over bytes in memory order (RFC 1071): a running
// sum, not folded, that any number of calls can extend as long as every piece
// but the last has an even length.
uint64_t inet_sum(const uint8_t *data, size_t length, uint64_t sum);
// The sum folded to 16 bits, not complemented, as it is stored in memory.
uint16_t inet_fold(uint64_t sum);
// The sum of the pseudo header of a TCP or UDP segment of `l4_length` bytes:
// IPv4 when `v6` is false (4-byte addresses), else IPv6 (16-byte addresses).
uint64_t inet_pseudo_sum(bool v6, const uint8_t *source, const uint8_t *destination, uint8_t protocol,
                         uint32_t l4_length);

// Fills the checksum a packet read with VNET_F_NEEDS_CSUM still lacks, in
// place: the field at csum_start + csum_offset holds the pseudo header's sum;
// the complement of the sum from csum_start to the end goes there (0xFFFF for
// a sum that folds to 0). False, nothing changed, when the offsets do not lie
// inside the packet.
bool vnet_complete_checksum(uint8_t *packet, uint32_t length, const vnetHeader &header);
