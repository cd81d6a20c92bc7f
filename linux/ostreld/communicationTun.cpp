#include "communicationTun.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <new>
#include <optional>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "foundation/byteOrder.h"
#include "foundation/logger.h"
#include "foundation/uniqueFd.h"
#include "netlink.h"
#include "os/tunCoalesce.h"

namespace {

// A packet longer than the read room can come with every read: its drop is
// logged at most once a second, with a count of the rest.
logRateLimit cut_packet_log;
logRateLimit bad_offload_log;

// Older kernels lack the UDP segmentation flags.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif
constexpr unsigned TUN_OFFLOADS_TCP = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
constexpr unsigned TUN_OFFLOADS_ALL = TUN_OFFLOADS_TCP | TUN_F_USO4 | TUN_F_USO6;

// The header of a packet written as it is: nothing to segment or to fill.
constexpr uint8_t PLAIN_VNET_HEADER[VNET_HDR_LEN] = {};

bool ether_type_ok(const uint8_t *frame)
{
    const uint16_t t = load_be16(frame + TUN_FRAME_ETHERTYPE);
    return t == TUN_ETHERTYPE_IPV4 || t == TUN_ETHERTYPE_IPV6;
}

} // namespace

uint32_t ip_packet_length(const uint8_t *packet, uint32_t have)
{
    if (packet == nullptr || have < 1)
        return 0;
    switch (packet[0] >> 4) {
    case 4:
        return have >= 20 ? load_be16(packet + 2) : 0;
    case 6:
        return have >= 40 ? 40u + load_be16(packet + 4) : 0;
    default:
        return 0;
    }
}

communicationTun::communicationTun() = default;

communicationTun::~communicationTun()
{
    {
        std::lock_guard<std::mutex> g(name_mutex_);
        cached_name_.clear();
    }
    communicationBase::close();
    for (std::atomic<int> *fd : {&wake_fd_, &nudge_fd_})
        if (fd->load() >= 0)
            ::close(fd->load());
}

int communicationTun::open()
{
    {
        std::lock_guard<std::mutex> g(name_mutex_);
        cached_name_.clear();
    }
    // Made at the first open, not with the object: a daemon that detaches
    // closes every descriptor it has after its parts are built, and a
    // number closed under us would be some later file's (a write to end
    // the waits would land in it).
    if (const int fd = wake_fd_.load(); fd < 0) {
        wake_fd_.store(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    } else {
        uint64_t count = 0;
        (void)!::read(fd, &count, sizeof count);
    }
    if (nudge_fd_.load() < 0)
        nudge_fd_.store(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    ending_.store(false);
    stop_flag_.store(0);
    return _open_tun_internal() ? 0 : TUN_OPEN_FAILED;
}

bool communicationTun::_open_tun_internal()
{
    OLOG(LL_D, LM_TUN, "open tun device.");
    split_.clear();
    const bool want_offload = offload_allowed(offloadKind::tun);
    if (want_offload && !read_room_)
        read_room_.reset(new (std::nothrow) uint8_t[VNET_MAX_PACKET]);
    bool ok = false;
    for (int unit = 0; unit < TUN_OPEN_TRIES && !ok; ++unit) {
        OLOG(LL_D, LM_TUN, "trying tun device index : %d", unit);
        // A kernel that refuses the offloads gets the plain device.
        ok = (want_offload && read_room_ && _try_unit(unit, true)) || _try_unit(unit, false);
    }
    OLOG(LL_D, LM_TUN, "open tun device %s.", ok ? "succ" : "fail");
    if (ok)
        OLOG(LL_D, LM_TUN, "tun device offloads %s.", offload_ ? "on" : "off");
    return ok;
}

bool communicationTun::_set_offloads(int fd)
{
    int size = int(VNET_HDR_LEN);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0)
        return false;
    // Without UDP segmentation when the kernel does not know it.
    return ::ioctl(fd, TUNSETOFFLOAD, TUN_OFFLOADS_ALL) == 0 ||
           ::ioctl(fd, TUNSETOFFLOAD, TUN_OFFLOADS_TCP) == 0;
}

// Unit 0 lets the kernel pick a free utun<N>; unit k asks for utun<k-1>.
bool communicationTun::_try_unit(int unit, bool offload)
{
    uniqueFd fd(::open(TUN_CLONE_DEVICE, O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        OLOG(LL_W, LM_TUN, "can not create system socket.");
        return false;
    }
    struct ifreq ifr {};
    ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
    if (unit == 0)
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s%%d", TUN_NAME_PREFIX);
    else
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s%d", TUN_NAME_PREFIX, unit - 1);
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) {
        if (!offload)
            OLOG(LL_W, LM_TUN, "can not connect tun device %s.", TUN_CLONE_DEVICE);
        return false;
    }
    // Closing the descriptor takes the half-made device away again.
    if (offload && !_set_offloads(fd.get()))
        return false;
    offload_ = offload;
    _attach_descriptor(fd.release(), 0);
    _set_queue_sizes();
    if (!get_tun_name().empty())
        return true;
    communicationBase::close();
    return false;
}

void communicationTun::_set_queue_sizes()
{
    fdHold h(*this, -1);
    if (!h)
        return;
    int sndbuf = 0;
    if (::ioctl(h.fd(), TUNGETSNDBUF, &sndbuf) == 0 && sndbuf < TUN_SEND_BUFFER) {
        sndbuf = TUN_SEND_BUFFER;
        if (::ioctl(h.fd(), TUNSETSNDBUF, &sndbuf) != 0)
            OLOG(LL_W, LM_TUN, "set tun send buffer err: %d", errno);
    }
    struct ifreq ifr {};
    if (::ioctl(h.fd(), TUNGETIFF, &ifr) != 0)
        return;
    unsigned index = if_nametoindex(ifr.ifr_name);
    if (index == 0)
        return;
    int rc = netlink_link_change(index, false, 0, TUN_TX_QUEUE_LEN);
    if (rc != 0)
        OLOG(LL_W, LM_TUN, "set tun queue length err: %d", rc);
}

std::string communicationTun::get_tun_name()
{
    std::lock_guard<std::mutex> g(name_mutex_);
    if (!cached_name_.empty())
        return cached_name_;
    fdHold h(*this, -1);
    if (!h)
        return cached_name_;
    struct ifreq ifr {};
    if (::ioctl(h.fd(), TUNGETIFF, &ifr) != 0)
        return cached_name_;
    cached_name_.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    OLOG(LL_I, LM_TUN, "using tun device %s.", cached_name_.c_str());
    return cached_name_;
}

commResult communicationTun::wait_readable(bool for_read, waitTimeout timeout, int descriptor,
                                           const stopFlag *outside_stop)
{
    if (!for_read || timeout.interval != WAIT_INTERVAL_FOREVER || wake_fd_.load() < 0 ||
        (descriptor != -1 && descriptor != 0)) {
        if (for_read && split_.pending() && !stop_flag_.load())
            return commResult::ok;
        return communicationTunBase::wait_readable(for_read, timeout, descriptor, outside_stop);
    }
    // No time-out: the device or end_waits (a nudge alone waits on).
    tunWake woke;
    commResult r = wait_beside(nullptr, woke);
    while (r == commResult::ok && !woke.device)
        r = wait_beside(nullptr, woke);
    return r;
}

commResult communicationTun::wait_beside(communicationBase *beside, tunWake &woke)
{
    woke = {};
    if (split_.pending() && !stop_flag_.load()) {
        woke.device = true;
        return commResult::ok;
    }
    const int wake_fd = wake_fd_.load();
    const int nudge_fd = nudge_fd_.load();
    fdHold h(*this, -1);
    if (!h || wake_fd < 0 || nudge_fd < 0 || ending_.load() || stop_flag_.load())
        return commResult::error;
    std::optional<fdHold> other;
    pollfd p[4] = {{h.fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}, {nudge_fd, POLLIN, 0}, {-1, POLLIN, 0}};
    if (beside != nullptr) {
        other.emplace(*beside, -1);
        if (!*other) {
            // Closed: the caller's read says so.
            woke.beside = true;
            return commResult::ok;
        }
        p[3].fd = other->fd();
    }
    for (;;) {
        const int r = ::poll(p, beside != nullptr ? 4 : 3, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || p[1].revents != 0 || (p[0].revents & POLLNVAL) != 0)
            return commResult::error;
        // Hang-up and error count as ready: the read reports them.
        woke.device = p[0].revents != 0;
        woke.beside = p[3].revents != 0;
        if (p[2].revents != 0) {
            uint64_t count = 0;
            (void)!::read(nudge_fd, &count, sizeof count);
            woke.nudged = true;
        }
        return commResult::ok;
    }
}

void communicationTun::nudge()
{
    if (const int fd = nudge_fd_.load(); fd >= 0) {
        const uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
}

void communicationTun::end_waits()
{
    ending_.store(true);
    if (const int fd = wake_fd_.load(); fd >= 0) {
        const uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
}

int communicationTun::read_message(uint8_t *frame, uint32_t &length)
{
    OLOG(LL_O, LM_TUN, "read message from tun deivce.");
    length = 0;
    if (frame == nullptr)
        return 1;
    uint8_t *packet = frame + TUN_FRAME_HEADER;
    if (offload_) {
        uint32_t got = 0;
        if (_read_offloaded(packet, got) != 0)
            return 1;
        length = got + TUN_FRAME_HEADER;
        OLOG(LL_O, LM_TUN, "read message(%u) from tun deivce succ.", length);
        return 0;
    }
    fdHold h(*this, -1);
    if (!h)
        return 1;
    ssize_t n = ::read(h.fd(), packet, TUN_READ_ROOM);
    if (n < 1)
        return 1;
    uint32_t got = static_cast<uint32_t>(n);
    // With an MTU above the read room the kernel hands over only the first
    // TUN_READ_ROOM bytes of a longer packet: drop it rather than pass on a
    // cut packet as whole.
    if (ip_packet_length(packet, got) > got) {
        OLOG_LIMITED(cut_packet_log, LL_V, LM_TUN, "drop cut packet (%u of %u bytes) from tun device.", got,
                     ip_packet_length(packet, got));
        return 1;
    }
    length = got + TUN_FRAME_HEADER;
    OLOG(LL_O, LM_TUN, "read message(%u) from tun deivce succ.", length);
    return 0;
}

// The next packet of the last read, or of a new one. A read is laid out as
// header | the reader's packet room | the rest of the read room, so that a
// packet without segmentation lands in the frame with no copy; a packet to
// cut has its start copied in front of the rest first.
int communicationTun::_read_offloaded(uint8_t *packet, uint32_t &got)
{
    if (split_.pending()) {
        // A packet over the room ends the rest of its read.
        got = split_.next(packet, TUN_READ_ROOM);
        if (got != 0)
            return 0;
        OLOG_LIMITED(bad_offload_log, LL_V, LM_TUN, "drop tun packets over %u bytes.", TUN_READ_ROOM);
    }
    fdHold h(*this, -1);
    if (!h)
        return 1;
    uint8_t *room = read_room_.get();
    uint8_t vnet[VNET_HDR_LEN];
    iovec iov[3] = {{vnet, VNET_HDR_LEN},
                    {packet, TUN_READ_ROOM},
                    {room + TUN_READ_ROOM, VNET_MAX_PACKET - TUN_READ_ROOM}};
    const ssize_t n = ::readv(h.fd(), iov, 3);
    if (n <= ssize_t(VNET_HDR_LEN))
        return 1;
    const uint32_t size = uint32_t(n) - VNET_HDR_LEN;
    const vnetHeader header = vnet_header_load(vnet);
    // A packet dropped here fails the read, as on the plain device.
    if ((header.gso_type & uint8_t(~VNET_GSO_ECN)) == VNET_GSO_NONE) {
        const uint32_t claimed = ip_packet_length(packet, size > TUN_READ_ROOM ? TUN_READ_ROOM : size);
        if (size > TUN_READ_ROOM || claimed > size) {
            OLOG_LIMITED(cut_packet_log, LL_V, LM_TUN, "drop cut packet (%u of %u bytes) from tun device.",
                         size, claimed);
            return 1;
        }
        if ((header.flags & VNET_F_NEEDS_CSUM) != 0 && !vnet_complete_checksum(packet, size, header)) {
            OLOG_LIMITED(bad_offload_log, LL_V, LM_TUN, "drop tun packet with bad offload header (%u bytes).",
                         size);
            return 1;
        }
        got = size;
        return 0;
    }
    std::memcpy(room, packet, size < TUN_READ_ROOM ? size : TUN_READ_ROOM);
    if (split_.start(header, room, size)) {
        got = split_.next(packet, TUN_READ_ROOM);
        if (got != 0)
            return 0;
    }
    OLOG_LIMITED(bad_offload_log, LL_V, LM_TUN, "drop tun packet with bad offload header (%u bytes).", size);
    return 1;
}

bool communicationTun::_write_one(int fd, const uint8_t *frame, uint32_t length)
{
    const size_t want = length - TUN_FRAME_HEADER;
    if (!offload_) {
        const ssize_t n = ::write(fd, frame + TUN_FRAME_HEADER, want);
        return n >= 0 && size_t(n) == want;
    }
    iovec iov[2] = {{const_cast<uint8_t *>(PLAIN_VNET_HEADER), VNET_HDR_LEN},
                    {const_cast<uint8_t *>(frame + TUN_FRAME_HEADER), want}};
    const ssize_t n = ::writev(fd, iov, 2);
    return n >= 0 && size_t(n) == want + VNET_HDR_LEN;
}

void communicationTun::send_messages(const uint8_t *const *frames, const uint32_t *lengths, bool *ok,
                                     uint32_t count)
{
    if (!offload_) {
        communicationTunBase::send_messages(frames, lengths, ok, count);
        return;
    }
    fdHold h(*this, -1);
    // The packets behind the frame headers, for the coalescer.
    const uint8_t *packets[TUN_COALESCE_MAX];
    uint32_t sizes[TUN_COALESCE_MAX];
    for (uint32_t i = 0; i < count;) {
        const uint8_t *frame = frames[i];
        if (!h || frame == nullptr || lengths[i] <= TUN_FRAME_HEADER || !ether_type_ok(frame)) {
            ok[i++] = false;
            continue;
        }
        // The run of good frames from here, as far as one write can take.
        uint32_t run = 0;
        while (run < TUN_COALESCE_MAX && i + run < count && frames[i + run] != nullptr &&
               lengths[i + run] > TUN_FRAME_HEADER && ether_type_ok(frames[i + run])) {
            packets[run] = frames[i + run] + TUN_FRAME_HEADER;
            sizes[run] = lengths[i + run] - TUN_FRAME_HEADER;
            ++run;
        }
        const uint32_t n = tun_coalesce_count(packets, sizes, run);
        uint8_t vnet[VNET_HDR_LEN];
        uint8_t headers[TUN_COALESCE_HEADER_ROOM];
        const uint32_t header_len = n > 1 ? tun_coalesce_headers(packets, sizes, n, vnet, headers) : 0;
        if (header_len == 0) {
            ok[i] = _write_one(h.fd(), frame, lengths[i]);
            ++i;
            continue;
        }
        iovec iov[2 + TUN_COALESCE_MAX];
        iov[0] = {vnet, VNET_HDR_LEN};
        iov[1] = {headers, header_len};
        size_t want = VNET_HDR_LEN + header_len;
        for (uint32_t k = 0; k < n; ++k) {
            iov[2 + k] = {const_cast<uint8_t *>(packets[k] + header_len), sizes[k] - header_len};
            want += sizes[k] - header_len;
        }
        const ssize_t written = ::writev(h.fd(), iov, int(2 + n));
        const bool done = written >= 0 && size_t(written) == want;
        for (uint32_t k = 0; k < n; ++k)
            ok[i + k] = done;
        i += n;
    }
    OLOG(LL_O, LM_TUN, "send %u messages to tun device.", count);
}

int communicationTun::send_message(const uint8_t *frame, uint32_t length)
{
    OLOG(LL_O, LM_TUN, "send message(%u) to tun device.", length);
    // A frame must carry at least one byte behind its header.
    if (frame == nullptr || length <= TUN_FRAME_HEADER)
        return 1;
    // Without packet information the kernel takes the family from the
    // packet's version nibble: IPv4 and IPv6 frames are both written.
    const uint16_t ether_type = load_be16(frame + TUN_FRAME_ETHERTYPE);
    if (ether_type != TUN_ETHERTYPE_IPV4 && ether_type != TUN_ETHERTYPE_IPV6) {
        OLOG(LL_O, LM_TUN, "not ip packet.");
        return 1;
    }
    int code = 1;
    {
        fdHold h(*this, -1);
        if (h) {
            // One write() is one packet: concurrent senders need no lock.
            code = _write_one(h.fd(), frame, length) ? 0 : 1;
        }
    }
    OLOG(LL_O, LM_TUN, "send message to tun device with code : %d", code);
    return code;
}

void communicationTun::close()
{
    {
        std::lock_guard<std::mutex> g(name_mutex_);
        cached_name_.clear();
    }
    communicationBase::close();
}
