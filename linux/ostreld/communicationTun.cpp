#include "communicationTun.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "foundation/byteOrder.h"
#include "foundation/logger.h"
#include "foundation/uniqueFd.h"
#include "netlink.h"

namespace {

// A packet longer than the read room can come with every read: its drop is
// logged at most once a second, with a count of the rest.
logRateLimit cut_packet_log;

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

communicationTun::~communicationTun()
{
    {
        std::lock_guard<std::mutex> g(name_mutex_);
        cached_name_.clear();
    }
    communicationBase::close();
}

int communicationTun::open()
{
    {
        std::lock_guard<std::mutex> g(name_mutex_);
        cached_name_.clear();
    }
    stop_flag_.store(0);
    return _open_tun_internal() ? 0 : TUN_OPEN_FAILED;
}

bool communicationTun::_open_tun_internal()
{
    OLOG(LL_D, LM_TUN, "open tun device.");
    bool ok = false;
    for (int unit = 0; unit < TUN_OPEN_TRIES && !ok; ++unit) {
        OLOG(LL_D, LM_TUN, "trying tun device index : %d", unit);
        ok = _try_unit(unit);
    }
    OLOG(LL_D, LM_TUN, "open tun device %s.", ok ? "succ" : "fail");
    return ok;
}

// Unit 0 lets the kernel pick a free utun<N>; unit k asks for utun<k-1>.
bool communicationTun::_try_unit(int unit)
{
    uniqueFd fd(::open(TUN_CLONE_DEVICE, O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        OLOG(LL_W, LM_TUN, "can not create system socket.");
        return false;
    }
    struct ifreq ifr {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (unit == 0)
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s%%d", TUN_NAME_PREFIX);
    else
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s%d", TUN_NAME_PREFIX, unit - 1);
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) {
        OLOG(LL_W, LM_TUN, "can not connect tun device %s.", TUN_CLONE_DEVICE);
        return false;
    }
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

int communicationTun::read_message(uint8_t *frame, uint32_t &length)
{
    OLOG(LL_O, LM_TUN, "read message from tun deivce.");
    length = 0;
    fdHold h(*this, -1);
    if (!h || frame == nullptr)
        return 1;
    uint8_t *packet = frame + TUN_FRAME_HEADER;
    ssize_t n = ::read(h.fd(), packet, TUN_READ_ROOM);
    if (n < 1)
        return 1;
    uint32_t got = static_cast<uint32_t>(n);
    // With an MTU above the read room the kernel hands over only the first
    // TUN_READ_ROOM bytes of a longer packet: drop it rather than pass on a
    // cut packet as whole.
    if (ip_packet_length(packet, got) > got) {
        OLOG_LIMITED(cut_packet_log, LL_V, LM_TUN, "drop cut packet (%u of %u bytes) from tun device.",
                     got, ip_packet_length(packet, got));
        return 1;
    }
    length = got + TUN_FRAME_HEADER;
    OLOG(LL_O, LM_TUN, "read message(%u) from tun deivce succ.", length);
    return 0;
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
            size_t want = length - TUN_FRAME_HEADER;
            ssize_t n = ::write(h.fd(), frame + TUN_FRAME_HEADER, want);
            code = (n >= 0 && static_cast<size_t>(n) == want) ? 0 : 1;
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
