// The frame path's byte-level steps on arbitrary frames: classification,
// ARP, the keepalive trigger and echo reply, the accept rule and the MSS
// clamp. The frame lies in a buffer of exactly its length, so any read or
// write past it is caught; whatever classification accepts stays inside the
// frame, and a clamped SYN still classifies the same way.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tunnel/frameSteps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const uint16_t cap = static_cast<uint16_t>(536 + data[0] * 4);
    std::vector<uint8_t> frame(data + 1, data + size);
    const uint32_t len = static_cast<uint32_t>(frame.size());
    frameInfo fi;
    if (parse_frame(frame.data(), len, fi)) {
        if (fi.frame_len > len || fi.l4_off > fi.frame_len || fi.payload_off > fi.frame_len)
            std::abort();
        arpInfo arp;
        if (arp_parse(frame.data(), len, arp)) {
            uint8_t reply[ARP_FRAME_LEN];
            arp_build_reply(frame.data(), arp.sender_mac, arp.target_ip, reply);
        }
        ipAddress vip{};
        keepalive_trigger(frame.data(), fi, fi.src_port, vip);
        uint16_t seq = 0;
        uint32_t stamp = 0;
        keepalive_echo_reply(frame.data(), fi, 0x1234, seq, stamp);
        rxAcceptInput in;
        in.is_ip = fi.ether_type != ETHERTYPE_ARP;
        in.hop_field = len >= 4 ? frame.data() : nullptr;
        in.exits = data[0] & 3;
        in.ttl = fi.ttl;
        rx_accept_rule(in);
        uint16_t old = 0;
        if (clamp_tcp_mss(frame.data(), fi, cap, old)) {
            frameInfo again;
            if (!parse_frame(frame.data(), len, again) || again.todo_proto != fi.todo_proto ||
                again.l4_off != fi.l4_off || old <= cap)
                std::abort();
        }
    }
    return 0;
}
