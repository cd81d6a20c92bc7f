// The LAN side's workers: what the device has, sealed for the clients and
// sent in the order it was read.
#include "gateway.h"

namespace gw {

// The LAN side: the main thread, and LAN_WORKERS threads while it is busy,
// make passes over the tun device. A pass reads
// what the device has, up to a batch, under g_tun_read and takes the
// batch's ticket with it; then it seals each packet for the client its
// destination names, on its own, and sends the batch in one call once every
// earlier ticket's batch is out, so the datagrams leave in the order they
// were read. Consecutive datagrams of one length to one client go as one
// message the kernel cuts (UDP_SEGMENT), when the socket allows it.
std::atomic<bool> g_udp_gso{false};
std::mutex g_tun_read;
uint64_t g_next_ticket = 0;        // under g_tun_read
std::atomic<uint64_t> g_turn{0};   // the ticket whose batch is sent next
std::atomic<uint64_t> g_passes{0}; // passes that read something

volatile sig_atomic_t g_quit = 0;

// Sends the datagrams of a run one message each: the fall-back when the
// kernel refuses a segmented one.
void send_each(const msghdr &run, unsigned datagrams)
{
    for (unsigned i = 0; i < datagrams; ++i) {
        msghdr one = {};
        one.msg_name = run.msg_name;
        one.msg_namelen = run.msg_namelen;
        one.msg_iov = run.msg_iov + i;
        one.msg_iovlen = 1;
        if (sendmsg(g_sock, &one, 0) >= 0)
            ++g_stats.out;
    }
}
// Completes a checksum the device left to us (VIRTIO_NET_HDR_F_NEEDS_CSUM):
// the field holds the pseudo-header's sum; false when it lies outside.
bool complete_csum(uint8_t *ip, size_t n, const virtio_net_hdr &h)
{
    if (size_t(h.csum_start) + h.csum_offset + 2 > n)
        return false;
    put16(ip + h.csum_start + h.csum_offset, uint16_t(~fold(0, ip + h.csum_start, n - h.csum_start)));
    return true;
}

// The IP and TCP header bytes of a large IPv4 TCP segment the device read,
// checked against its length n and gso_size; 0 when it cannot be cut.
size_t large_head(const uint8_t *ip, size_t n, const virtio_net_hdr &h)
{
    if (h.gso_type != VIRTIO_NET_HDR_GSO_TCPV4 || n < 40 || ip[0] >> 4 != 4 || ip[9] != 6)
        return 0;
    const size_t ihl = size_t(ip[0] & 15) * 4;
    if (ihl < 20 || ihl + 20 > n)
        return 0;
    const size_t head = ihl + size_t(ip[ihl + 12] >> 4) * 4;
    if (head < ihl + 20 || head >= n || h.gso_size == 0 || head + h.gso_size > 2000 - 14)
        return 0;
    return head;
}

// Segment i of the batch's large segment, as one IP packet after a free
// Ethernet header in f: its headers those of the large one with the IP
// length, ID and checksum and the TCP sequence, flags and checksum its own.
size_t cut_segment(const lanBatch &b, size_t i, uint8_t *f)
{
    const uint8_t *big = b.large + 14;
    const size_t head = b.large_head, ihl = size_t(big[0] & 15) * 4;
    const size_t from = head + i * b.large_mss;
    const size_t pay = std::min(b.large_mss, b.large_len - from);
    const bool last = from + pay == b.large_len;
    uint8_t *ip = f + 14;
    std::memcpy(ip, big, head);
    std::memcpy(ip + head, big + from, pay);
    const size_t n = head + pay;
    put16(ip + 2, uint16_t(n));
    put16(ip + 4, uint16_t(be16(big + 4) + i));
    put16(ip + 10, 0);
    put16(ip + 10, uint16_t(~fold(0, ip, ihl)));
    uint8_t *tcp = ip + ihl;
    put32(tcp + 4, be32(big + ihl + 4) + uint32_t(i * b.large_mss));
    if (i > 0)
        tcp[13] &= uint8_t(~0x80); // CWR only on the first
    if (!last)
        tcp[13] &= uint8_t(~0x09); // FIN and PSH only on the last
    put16(tcp + 16, 0);
    put16(tcp + 16, uint16_t(~fold(fold(6 + uint32_t(n - ihl), ip + 12, 8), tcp, n - ihl)));
    return 14 + n;
}

// Reads the IPv4 packets the device has, up to a batch or a large segment,
// into b, without waiting. Called under g_tun_read.
void read_batch(lanBatch &b)
{
    b.read = 0;
    b.large_len = 0;
    b.items = 0;
    while (b.read < TUN_BATCH) {
        virtio_net_hdr h{};
        uint8_t *ip = b.large + 14;
        iovec parts[2] = {{&h, VNET}, {ip, LARGE_MAX}};
        const ssize_t got = readv(g_tun, parts + (g_tun_vnet ? 0 : 1), g_tun_vnet ? 2 : 1);
        if (got <= 0)
            break;
        const size_t n = size_t(got) - (g_tun_vnet ? VNET : 0);
        if (h.gso_type != VIRTIO_NET_HDR_GSO_NONE) {
            const size_t head = large_head(ip, n, h);
            if (head == 0)
                continue; // an offload not offered: never relayed
            const size_t segments = (n - head + h.gso_size - 1) / h.gso_size;
            g_stats.from_tun += segments;
            if (muted())
                continue;
            b.large_len = n;
            b.large_head = head;
            b.large_mss = h.gso_size;
            b.items = size_t(b.read) + segments;
            return; // the last of its batch: it fills the datagrams
        }
        if (n == 0)
            continue;
        ++g_stats.from_tun;
        const uint8_t version = ip[0] >> 4;
        if (version != 4 || n < 20 || n > sizeof b.in[0] - 14)
            continue; // IPv6 from the LAN side is not relayed
        if ((h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && !complete_csum(ip, n, h))
            continue;
        if (muted())
            continue;
        std::memcpy(b.in[b.read] + 14, ip, n);
        b.in_len[b.read++] = n;
    }
    b.items = size_t(b.read);
}

// Seals the batch's packets from item `next` on for their clients, as many
// as there is room for; returns how many datagrams, `next` moved past them.
int seal_batch(lanBatch &b, size_t &next)
{
    int count = 0;
    uint8_t segment[2048];
    std::shared_lock<clientsLock> lock(g_clients_lock);
    for (; next < b.items && count < BATCH_DATAGRAMS; ++next) {
        uint8_t *buf = segment;
        size_t n = 0;
        if (next < size_t(b.read)) {
            buf = b.in[next];
            n = b.in_len[next] + 14;
        } else {
            n = cut_segment(b, next - size_t(b.read), segment);
        }
        client *c = client_of_vip(buf + 14 + 16);
        if (!c || !c->have_mac)
            continue;
        std::memcpy(buf, c->mac, 6);
        std::memcpy(buf + 6, GW_MAC, 6);
        put16(buf + 12, 0x0800);
        const size_t len = frame_datagram(*c, buf, n, c->vip, b.out[count]);
        if (len == 0)
            continue;
        std::memcpy(&b.to[count], &c->addr, sizeof b.to[count]);
        b.dest[count] = c;
        b.iov[count] = {b.out[count], len};
        msghdr &m = b.msgs[count].msg_hdr;
        m = {};
        m.msg_name = &b.to[count];
        m.msg_namelen = c->addr_len;
        m.msg_iov = &b.iov[count];
        m.msg_iovlen = 1;
        ++count;
    }
    return count;
}

// Sends the first `count` datagrams of b in runs: datagrams of the first
// one's length to its client, the last of a run possibly shorter; each run
// becomes one message.
void send_batch(lanBatch &b, int count)
{
    unsigned runs = 0;
    const bool gso = g_udp_gso.load(std::memory_order_relaxed);
    for (int i = 0; i < count;) {
        const size_t size = b.iov[i].iov_len;
        size_t bytes = size;
        int end = i + 1;
        if (gso) {
            while (end < count && end - i < GSO_MAX_SEGMENTS && b.dest[end] == b.dest[i] &&
                   b.iov[end].iov_len <= size && bytes + b.iov[end].iov_len <= GSO_MAX_BYTES) {
                bytes += b.iov[end].iov_len;
                if (b.iov[end++].iov_len < size)
                    break;
            }
        }
        msghdr &m = b.msgs[runs].msg_hdr;
        m = b.msgs[i].msg_hdr;
        m.msg_iovlen = size_t(end - i);
        if (end - i > 1) {
            m.msg_control = b.control[runs];
            m.msg_controllen = sizeof b.control[runs];
            cmsghdr *cm = CMSG_FIRSTHDR(&m);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t seg = uint16_t(size);
            std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
        }
        ++runs;
        i = end;
    }
    for (unsigned sent = 0; sent < runs;) {
        const int k = sendmmsg(g_sock, b.msgs + sent, runs - sent, 0);
        if (k > 0) {
            for (unsigned i = sent; i < sent + unsigned(k); ++i)
                g_stats.out += b.msgs[i].msg_hdr.msg_iovlen;
            sent += unsigned(k);
            continue;
        }
        // A segmented message refused (no checksum offload on the way, an
        // old kernel): every later batch goes one datagram a message.
        const msghdr &m = b.msgs[sent].msg_hdr;
        if (m.msg_iovlen < 2 || errno == EAGAIN || errno == ENOBUFS)
            break;
        g_udp_gso = false;
        send_each(m, unsigned(m.msg_iovlen));
        ++sent;
    }
}

// One pass over the LAN side: what the device has, up to a batch, sealed
// and sent in its turn. False when the device had nothing.
bool lan_pass(lanBatch &b)
{
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(g_tun_read);
        if (g_quit)
            return false;
        read_batch(b);
        if (b.items == 0)
            return false;
        ticket = g_next_ticket++;
    }
    g_passes.fetch_add(1, std::memory_order_relaxed);
    size_t next = 0;
    const int count = seal_batch(b, next);
    for (uint64_t turn = g_turn.load(std::memory_order_acquire); turn != ticket;
         turn = g_turn.load(std::memory_order_acquire))
        g_turn.wait(turn, std::memory_order_acquire);
    send_batch(b, count);
    while (next < b.items) // a large segment of a small gso_size: the rest in turn
        send_batch(b, seal_batch(b, next));
    g_turn.store(ticket + 1, std::memory_order_release);
    g_turn.notify_all();
    return true;
}

// ---- who reads the device ----

// Sparse traffic (a ping) is answered by the thread that took its datagram:
// the main thread watches the device beside the socket, and the LAN host's
// answer, often in the device before the write that caused it returns, is
// read and sent in the same wake-up. The workers sleep then; a packet in the
// device wakes no one else. Once a pass leaves more behind (a full batch, a
// large segment) or the socket delivers a full batch, the device is handed
// to the workers: they pass in parallel, and the main thread stops watching
// it and passes only after a batch of datagrams (what its writes brought
// back). When the device has been quiet for LAN_QUIET_MS with no pass by
// anyone, a worker hands it back.
constexpr int LAN_QUIET_MS = 2;
int g_main_ep = -1;
std::mutex g_mode_lock;              // orders the hand-overs and their epoll_ctl
std::atomic<bool> g_lan_busy{false}; // the workers read the device

void lan_watch(int main_ep)
{
    g_main_ep = main_ep;
    epoll_event want{};
    want.events = EPOLLIN;
    want.data.u32 = LAN_EVENT;
    if (epoll_ctl(main_ep, EPOLL_CTL_ADD, g_tun, &want) != 0) {
        std::perror("epoll");
        std::exit(1);
    }
}

bool lan_busy()
{
    return g_lan_busy.load(std::memory_order_acquire);
}

// Moves the device to the workers (busy) or back to the main thread. Level
// triggered, a watch that starts again reports what is already there.
void lan_set_busy(bool busy)
{
    std::lock_guard<std::mutex> lock(g_mode_lock);
    if (g_lan_busy.load(std::memory_order_relaxed) == busy || g_quit)
        return;
    epoll_event want{};
    want.events = busy ? 0U : uint32_t(EPOLLIN);
    want.data.u32 = LAN_EVENT;
    epoll_ctl(g_main_ep, EPOLL_CTL_MOD, g_tun, &want);
    g_lan_busy.store(busy, std::memory_order_release);
    if (busy)
        g_lan_busy.notify_all();
}

// Once stopping, the workers stay awake to see it.
void lan_stop()
{
    std::lock_guard<std::mutex> lock(g_mode_lock);
    g_quit = 1;
    g_lan_busy.store(true, std::memory_order_release);
    g_lan_busy.notify_all();
}

// A LAN worker: asleep while the traffic is sparse; while busy, passes as
// long as the device has packets, else a wait in which one worker alone is
// woken by a packet.
void lan_worker()
{
    const auto batch = std::make_unique<lanBatch>();
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event want{};
    want.events = EPOLLIN | EPOLLEXCLUSIVE;
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, g_tun, &want) != 0) {
        std::perror("epoll");
        std::exit(1);
    }
    while (!g_quit) {
        if (!lan_busy()) {
            g_lan_busy.wait(false, std::memory_order_acquire);
            continue;
        }
        if (lan_pass(*batch))
            continue;
        const uint64_t passes = g_passes.load(std::memory_order_relaxed);
        epoll_event got{};
        if (epoll_wait(ep, &got, 1, LAN_QUIET_MS) == 0 && g_passes.load(std::memory_order_relaxed) == passes)
            lan_set_busy(false);
    }
    close(ep);
}
} // namespace gw
