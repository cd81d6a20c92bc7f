#pragma once
// Cuts one packet read from a tunnel device with offloads (up to 64 KiB of
// one TCP or UDP flow, described by its header) into the packets the kernel
// would have handed over without offloads: each with its own IP header
// (IPv4 total length, identification + n and header checksum; IPv6 payload
// length), TCP sequence number (FIN and PSH kept only on the last packet, CWR
// only on the first) or UDP length, and a complete layer-4 checksum.
//
// Fed bytes only. The packet stays the caller's and must not change while
// packets are taken from it.

#include <cstdint>

#include "os/tunOffload.h"

class tunSplitter {
public:
    // Takes a packet of `length` bytes as read behind its header. False,
    // nothing pending, for a packet the header does not describe (lengths,
    // offsets, protocol or version that do not match) or for a kind that is
    // never offered (IP fragmentation). A packet without segmentation is one
    // packet, its checksum completed when the header asks for it.
    bool start(const vnetHeader &header, const uint8_t *packet, uint32_t length);
    bool pending() const { return packet_ != nullptr && index_ < count_; }
    // The next packet into `out`: its length, or 0 when none is left. A
    // packet longer than `room` ends the rest (0, nothing pending).
    uint32_t next(uint8_t *out, uint32_t room);
    void clear() { packet_ = nullptr; }

private:
    const uint8_t *packet_ = nullptr;
    uint32_t length_ = 0;
    uint32_t l3_len_ = 0;  // IP header(s): where the layer-4 header starts
    uint32_t hdr_len_ = 0; // IP and layer-4 headers
    uint32_t gso_size_ = 0;
    uint32_t offset_ = 0; // the next packet's payload in the packet read
    uint32_t index_ = 0;  // packets taken
    uint32_t count_ = 0;  // packets in all
    uint32_t seq_ = 0;
    uint16_t id_ = 0;
    bool v6_ = false;
    bool tcp_ = false;
    bool whole_ = false; // no segmentation: one packet, maybe a checksum to fill
    vnetHeader header_{};
};
