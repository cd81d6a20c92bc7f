// The LAN side's tun device: opened, and written a packet or a run at a time.
#include "gateway.h"

namespace gw {

int g_tun = -1;
bool g_tun_vnet = false;

// ---- the LAN side's device ----

// With a virtio-net header before each packet (IFF_VNET_HDR), back-to-back
// TCP segments of one flow from a client go into the device as one large
// segment: the kernel forwards it once and cuts it again only where it must.
// A run: the first segment's headers and the payloads after them, in order.
constexpr size_t RUN_MAX = 64000; // IP bytes of a run
struct tunRun {
    uint8_t buf[VNET + RUN_MAX];
    size_t len = 0;  // IP bytes pending; 0: none
    size_t head = 0; // IP + TCP header bytes
    size_t mss = 0;  // payload of each segment but the last
    uint32_t next_seq = 0;
    unsigned frames = 0;
    bool open = false; // a segment may still be appended
} g_run;

// The TCP payload length of an IPv4 segment a run may hold (no IP options,
// not a fragment, ACK with at most PSH besides, some payload), else 0.
size_t run_payload(const uint8_t *ip, size_t n, size_t &head)
{
    if (n < 40 || ip[0] != 0x45 || ip[9] != 6 || be16(ip + 2) != n || (be16(ip + 6) & 0x3FFF) != 0)
        return 0;
    const size_t tcp = size_t(ip[20 + 12] >> 4) * 4;
    if (tcp < 20 || 20 + tcp >= n || (ip[20 + 13] & ~0x08) != 0x10)
        return 0;
    head = 20 + tcp;
    return n - head;
}

// Sums 16-bit words into a one's-complement sum, folded; an odd last byte
// counts as a word padded with zero.
uint16_t fold(uint32_t sum, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += be16(p + i);
    if (n % 2)
        sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

// Writes the pending run: a single packet as it came, several as one TCP
// segment the kernel cuts at mss (its IP length and checksum set anew, the
// TCP checksum left to the kernel from the pseudo-header sum).
void tun_flush()
{
    if (g_run.len == 0)
        return;
    virtio_net_hdr h{};
    uint8_t *ip = g_run.buf + VNET;
    if (g_run.frames > 1) {
        h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        h.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
        h.hdr_len = uint16_t(g_run.head);
        h.gso_size = uint16_t(g_run.mss);
        h.csum_start = 20;
        h.csum_offset = 16;
        put16(ip + 2, uint16_t(g_run.len));
        put16(ip + 10, 0);
        put16(ip + 10, uint16_t(~fold(0, ip, 20)));
        put16(ip + 20 + 16, fold(6 + uint32_t(g_run.len - 20), ip + 12, 8));
    }
    std::memcpy(g_run.buf, &h, VNET);
    if (write(g_tun, g_run.buf, VNET + g_run.len) == ssize_t(VNET + g_run.len))
        g_stats.to_tun += g_run.frames;
    g_run.len = 0;
    g_run.frames = 0;
    g_run.open = false;
}

// Appends a segment that continues the open run: same addresses, ports,
// IP fields, TCP header but sequence and checksum, the next sequence
// number, no more payload than the first.
bool run_append(const uint8_t *ip, size_t n)
{
    size_t head = 0;
    const size_t pay = run_payload(ip, n, head);
    const uint8_t *first = g_run.buf + VNET;
    if (!g_run.open || pay == 0 || head != g_run.head || pay > g_run.mss || g_run.len + pay > RUN_MAX ||
        ip[1] != first[1] || ip[6] != first[6] || ip[8] != first[8] ||
        std::memcmp(ip + 12, first + 12, 8) != 0 || std::memcmp(ip + 20, first + 20, 4) != 0 ||
        be32(ip + 24) != g_run.next_seq || std::memcmp(ip + 28, first + 28, 4) != 0 ||
        std::memcmp(ip + 34, first + 34, 2) != 0 || std::memcmp(ip + 40, first + 40, head - 40) != 0)
        return false;
    std::memcpy(g_run.buf + VNET + g_run.len, ip + head, pay);
    g_run.len += pay;
    g_run.next_seq += uint32_t(pay);
    ++g_run.frames;
    if (ip[20 + 13] & 0x08) { // PSH ends the run and marks its last segment
        g_run.buf[VNET + 20 + 13] |= 0x08;
        g_run.open = false;
    }
    if (pay < g_run.mss)
        g_run.open = false;
    return true;
}

// An IP packet from a client for the LAN side. With the virtio-net header
// it may wait in the run until tun_flush(), called after each batch.
void tun_write(const uint8_t *ip, size_t n)
{
    if (!g_tun_vnet) {
        if (write(g_tun, ip, n) == ssize_t(n))
            ++g_stats.to_tun;
        return;
    }
    if (run_append(ip, n))
        return;
    tun_flush();
    if (n > RUN_MAX)
        return;
    std::memcpy(g_run.buf + VNET, ip, n);
    g_run.len = n;
    g_run.frames = 1;
    size_t head = 0;
    g_run.mss = run_payload(ip, n, head);
    g_run.head = head;
    g_run.open = g_run.mss > 0 && !(ip[20 + 13] & 0x08);
    if (g_run.open)
        g_run.next_seq = be32(ip + 24) + uint32_t(g_run.mss);
}

int open_tun(const std::string &name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    // A device of the same name that a previous gateway left is still
    // being torn down for a moment: try again for up to 3 s. A kernel
    // without the virtio-net header gets the plain device.
    for (int i = 0; ioctl(fd, TUNSETIFF, &ifr) < 0; ++i) {
        if (errno == EINVAL && (ifr.ifr_flags & IFF_VNET_HDR)) {
            ifr.ifr_flags = short(ifr.ifr_flags & ~IFF_VNET_HDR);
            continue;
        }
        if (errno != EBUSY || i >= 60) {
            close(fd);
            return -1;
        }
        usleep(50000);
    }
    g_tun_vnet = (ifr.ifr_flags & IFF_VNET_HDR) != 0;
    // Large TCP segments from the LAN side, cut here: one read for many
    // packets. Without them the kernel cuts them and each packet is a read.
    if (g_tun_vnet && ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) != 0)
        std::fprintf(stderr, "tun: no offloads (%s); one packet a read\n", std::strerror(errno));
    return fd;
}
} // namespace gw
