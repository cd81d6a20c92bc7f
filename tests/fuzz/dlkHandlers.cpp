// The peer-link controller's handlers on arbitrary datagrams from a known
// device, one controller across inputs so that the states build up. Input:
// byte 0 picks the source and path (the peer's vip through the tunnel or
// under its link SA, its public address, another address, or the vip as a
// plain source), byte 1 moves the clock (seconds), the rest is
// the datagram; its vip, length and CRC are made right so that most inputs
// reach the handlers, whose trees are then what the fuzzer varies.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/clock.h"
#include "foundation/crc32.h"
#include "foundation/saTable.h"
#include "tunnel/CDLKConteroller.h"
#include "tunnel/dlkContext.h"

namespace {

// The parse result is dropped, which holds only because callers pass literal, well-formed
// addresses.
ipAddress ip(const char *text)
{
    ipAddress a;
    ipAddress::parse(a, text);
    return a;
}

// The controller's surroundings with the network and waiting taken out. Sends report success and
// discard their data, pauses return at once, and lookups give fixed answers, so a run depends on
// the inputs and not on the machine. The SA table is the exception: it is real and keeps what the
// handlers add.
struct quietContext : dlkContext {
    testClock clk;
    saTable table;
    daemonClock &clock() override { return clk; }
    void pause_ms(uint32_t) override {}
    ipAddress own_vip() override { return ip("10.8.3.17"); }
    void own_public(ipAddress &a, uint16_t &p) override
    {
        a = ip("198.18.0.11");
        // Ports are in network byte order throughout, hence htons here and on the peer's ports.
        p = htons(4000);
    }
    uint16_t own_local_port() override { return htons(4000); }
    ipAddress own_local_address() override { return ip("10.1.1.2"); }
    void tun_mac(uint8_t o[6]) override { std::memset(o, 2, 6); }
    ipAddress gateway_address() override { return ip("198.18.0.1"); }
    bool dlt_on() override { return true; }
    bool st_on() override { return false; }
    bool dlt_only() override { return false; }
    bool protect_override() override { return false; }
    uint32_t account_algo_level() override { return 2; }
    void algo_pair_by_level(uint32_t, uint32_t &a, uint32_t &h) override { a = h = 20; }
    void algo_pair(uint32_t &a, uint32_t &h) override { a = h = 20; }
    // Only two vips count as devices: the peer that the harness adds and the daemon's own.
    bool is_device_vip(const ipAddress &a) override
    {
        return ipAddress::equal(a, ip("10.8.3.30")) || ipAddress::equal(a, ip("10.8.3.17"));
    }
    void device_link_changed(const ipAddress &, bool) override {}
    saTable &sas() override { return table; }
    // Stores a real entry, so a link set up by one input is found through sas() by later ones. The
    // single address and port given serve as both the link and the send endpoint; the MAC and the
    // last two numbers are ignored.
    bool add_sa(uint8_t type, const ipAddress &v, const ipAddress &a, uint16_t p, const uint8_t secret[32],
                const uint8_t[6], uint32_t, uint32_t) override
    {
        saInfo sa;
        sa.sa_type = type;
        sa.vip = v;
        sa.link_addr = sa.send_addr = a;
        sa.link_port = sa.send_port = p;
        std::memcpy(sa.key, secret, 32);
        return table.add_sa(sa);
    }
    void send_logout(const ipAddress &) override {}
    bool send_direct(const ipAddress &, uint16_t, const uint8_t *, uint32_t, int) override { return true; }
    bool send_via_tunnel(const uint8_t *, uint32_t, const ipAddress &, uint16_t, uint16_t) override
    {
        return true;
    }
    bool send_icmp_via_tunnel(const ipAddress &, const uint8_t *, uint32_t, uint16_t, uint16_t) override
    {
        return true;
    }
    void protect_route(const ipAddress &, bool) override {}
    bool is_local_link_host(const ipAddress &) override { return false; }
    // The three probes answer different distances, so a hop count seen in the controller's state
    // tells which probe gave it.
    uint32_t trace_hop_by_icmp(const ipAddress &) override { return 3; }
    uint32_t trace_hop_by_udp(const ipAddress &, const ipAddress &, uint16_t, uint32_t) override { return 4; }
    uint32_t trace_hop_by_tcp(const ipAddress &, const ipAddress &, uint16_t, uint32_t) override { return 5; }
    bool wait_tun_ready(const std::atomic<bool> &, uint32_t) override { return true; }
    bool rebuild_tunnel_wanted() override { return false; }
    void post_rebuild_tunnel() override {}
};

// ctx is declared before dlk because the controller is handed a pointer to it: members are
// destroyed in reverse order, so the context outlives its user. The time in now is in
// milliseconds.
struct harness {
    quietContext ctx;
    CDLKConteroller dlk;
    uint64_t now = 1000000;
    harness()
    {
        dlk.set_context(&ctx);
        dlk._ec_key_create();
        dlk._add_dlt_ip(ip("198.18.0.11"), htons(4000), DLT_IP_PUBLIC, DLT_HOPS_UNKNOWN);
        deviceInfo d;
        d.device_type = DEVICE_TYPE_DEVICE;
        // This vip has to stay the same as in is_device_vip and in the fuzzer entry below, or the
        // datagrams would no longer come from a known peer.
        d.vip = ip("10.8.3.30");
        d.pub_ip = ip("198.18.0.30");
        d.pub_port = htons(4500);
        d.priv_ip = ip("10.3.3.3");
        d.priv_port = htons(4500);
        dlk.add_peer(d);
        dlk.start_timers(now);
        // Drains whatever the setup queued, so the first input meets a settled controller.
        dlk.process_queue(now);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Kept for the whole run, so a failure may depend on earlier inputs and need not show again
    // when its last input is replayed alone.
    static harness h;
    // Room for the two choice bytes and a full header; without this the payload subtraction below
    // would wrap and the header writes would leave the buffer.
    if (size < 2 + DLT_HEADER_LEN)
        return 0;
    std::vector<uint8_t> d(data + 2, data + size);
    const ipAddress vip = ip("10.8.3.30");
    std::memcpy(d.data() + DLT_OFF_VIP, vip.addr, 4);
    const size_t payload = d.size() - DLT_HEADER_LEN;
    // Big-endian, 16 bits: a payload of 300 bytes is stored as 01 2C.
    d[DLT_OFF_LENGTH] = uint8_t(payload >> 8);
    d[DLT_OFF_LENGTH + 1] = uint8_t(payload);
    // The sum covers the payload alone, so the vip and length written above do not change it.
    crc32_store_be(d.data() + DLT_HEADER_LEN, payload, d.data() + DLT_OFF_CRC);
    dlkPacket p;
    p.data = d.data();
    p.length = uint32_t(d.size());
    // The remainder picks the source: 8 gives case 3, the link path. Cases 1, 4 and the default
    // leave path as dlkPacket sets it.
    switch (data[0] % 5) {
    case 0:
        p.source = vip;
        p.source_port = htons(4500);
        p.path = dlkPath::tunnel;
        break;
    case 3:
        p.source = vip;
        p.source_port = htons(4500);
        p.path = dlkPath::link;
        p.link_vip = vip;
        break;
    case 4:
        p.source = vip; // plain, with the vip as IP source
        p.source_port = htons(4500);
        break;
    case 1:
        p.source = ip("198.18.0.30");
        p.source_port = htons(4500);
        break;
    default:
        p.source = ip("203.0.113.7");
        // Only remainder 2 gets here, so the port varies with the byte: 7 gives port 49, 252 gives
        // 1764.
        p.source_port = htons(uint16_t(data[0] * 7));
        break;
    }
    // Time moves by 0 to 255 seconds and never backwards; a byte of 30 adds 30000.
    h.now += uint64_t(data[1]) * 1000;
    h.dlk.add_dlt_building_msg(p);
    // The datagram is handled before the timers run at the same time, so a large clock step does
    // not expire state ahead of it.
    h.dlk.process_queue(h.now);
    h.dlk.run_timers(h.now);
    return 0;
}
