// Host facts and network probes of the OS interface: the local address, the
// local-link checks, the ICMP echo and the hop-count traces. Each runs on its
// caller's thread.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/logger.h"
#include "foundation/uniqueFd.h"
#include "monotonicClock.h"
#include "os/icmpEcho.h"
#include "os/osInterfaceBase.h"

namespace {

constexpr const char *LOCAL_IP_PROBE_HOST = "8.8.8.8";
constexpr uint16_t LOCAL_IP_PROBE_PORT = 8100;
constexpr const char *DEFAULT_LOCAL_MASK = "255.255.255.0";
// The largest 32-bit value marks failure because 0 is a possible round trip in ping.
constexpr uint32_t NO_ANSWER = 0xFFFFFFFFu;
constexpr waitTimeout PROBE_SEND_WAIT{10, 1};
constexpr size_t PING_BUFFER = 2048;
constexpr size_t TRACE_BUFFER = 1024;
constexpr char TRACE_PAYLOAD[] = "this is a test packet.";

// Copies four raw bytes, so the caller must already know that the address is IPv4. The port goes
// in unconverted and must be in network order.
sockaddr_in v4_sockaddr(const ipAddress &a, uint16_t port_network_order)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = port_network_order;
    std::memcpy(&sa.sin_addr, a.addr, 4);
    return sa;
}

// The echo's stamp: the low 32 bits of the monotonic clock, so that the round
// trip is not bent by a change of the wall clock while the echo is out.
uint32_t echo_stamp()
{
    return static_cast<uint32_t>(monotonic_ms());
}

// Waits in slices of wait.interval ms until the descriptor is ready.
bool wait_ready(int fd, short events, waitTimeout wait)
{
    // Zero slices still gives one poll. The longest wait is about slices times interval: 10 slices
    // of 1 ms end after roughly 10 ms. An interrupted poll uses up its slice, which keeps the
    // total bounded.
    uint32_t slices = wait.slices == 0 ? 1 : wait.slices;
    for (uint32_t i = 0; i < slices; ++i) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(wait.interval));
        // poll also reports errors and hang-ups this way, so true does not promise that the next
        // call on the descriptor succeeds.
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// The request and the reply check must use the same value, which helps to tell this process's
// echoes from others. Only the low 16 bits fit the ICMP field: process 70000 uses 4464.
uint16_t echo_identifier()
{
    return static_cast<uint16_t>(::getpid() & 0xFFFF);
}

// The local network mask; the default /24 is filled in while none is known.
ipAddress local_mask(std::mutex &m, ipAddress &saved)
{
    // Takes the lock itself, so the caller must not hold the mutex. The default is stored in
    // `saved`, not just returned.
    std::lock_guard<std::mutex> g(m);
    if (!ip_is_valid(saved))
        ip_from_string(saved, DEFAULT_LOCAL_MASK);
    return saved;
}

} // namespace

// ---- host facts ----

ipAddress osInterfaceBase::get_local_ip(const std::string &remote, bool refresh)
{
    {
        // The lock covers only the cache look-up and is dropped before the socket work, so a probe
        // does not hold up other users of the cache. With a cached address and no refresh,
        // `remote` is not looked at.
        std::lock_guard<std::mutex> g(cache_mutex);
        if (ip_is_valid(local_address) && !refresh)
            return local_address;
    }
    // The failure paths return the last known address, which may be empty. This locks again, so it
    // may run only while the thread does not hold cache_mutex.
    auto cached = [this] {
        std::lock_guard<std::mutex> g(cache_mutex);
        return local_address;
    };
    uniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        OLOG(LL_E, LM_OS, "get_local_ip create socket fail");
        return cached();
    }
    std::string target = remote.empty() ? LOCAL_IP_PROBE_HOST : remote;
    OLOG(LL_D, LM_OS, "get local ip by remote ip : %s", target.c_str());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(LOCAL_IP_PROBE_PORT);
    // Only numeric IPv4 text is accepted; a host name is not resolved and ends in the cached
    // address.
    if (::inet_pton(AF_INET, target.c_str(), &sa.sin_addr) != 1) {
        OLOG(LL_E, LM_OS, "get_local_ip connect fail, errno = %d", EINVAL);
        return cached();
    }
    // Connecting a UDP socket sends nothing. It makes the kernel choose a route and with it a
    // source address, which getsockname reads below.
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        OLOG(LL_E, LM_OS, "get_local_ip connect fail, errno = %d", errno);
        return cached();
    }
    // A failed send is only logged, because connect has already fixed the source address.
    if (::send(fd.get(), "1", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1)
        OLOG(LL_W, LM_OS, "get_local_ip send fail, errno = %d", errno);
    sockaddr_in own{};
    socklen_t len = sizeof own;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&own), &len) != 0) {
        OLOG(LL_E, LM_OS, "get_local_ip getsockname fail, errno = %d", errno);
        return cached();
    }
    ipAddress got = ipv4_from_bytes(&own.sin_addr);
    std::lock_guard<std::mutex> g(cache_mutex);
    // A loopback source does not tell the address on the network, so the cache is emptied, even if
    // it held a usable address before.
    if (own.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        local_address = ipAddress{};
        OLOG(LL_W, LM_OS, "get local ip is loopback ip");
    } else {
        local_address = got;
        OLOG(LL_D, LM_OS, "osInterface get local ip= %s", ip_to_string(got).c_str());
    }
    return local_address;
}

bool osInterfaceBase::is_local_ip(const ipAddress &address)
{
    // The default gateway counts as local too, not just this machine's own address.
    return ipAddress::equal(address, get_local_ip("", false)) ||
           ipAddress::equal(address, get_real_default_gateway());
}

bool osInterfaceBase::is_local_link_host(const ipAddress &host)
{
    // get_local_ip and local_mask each take cache_mutex and release it again, one after the other.
    // Holding it around these calls would deadlock.
    ipAddress local = get_local_ip("", false);
    ipAddress mask = local_mask(cache_mutex, saved_address);
    if (host.family != IP_FAMILY_V4 || local.family != IP_FAMILY_V4 || mask.family != IP_FAMILY_V4)
        return false;
    if (!ip_in_subnet(host, local, mask))
        return false;
    OLOG(LL_D, LM_OS, "host (%s) is in local link (%s/%d %s)", ip_to_string(host).c_str(),
         ip_to_string(local).c_str(), static_cast<int>(prefix_from_netmask(mask)), "");
    return true;
}

bool osInterfaceBase::is_net_conflict_of_local_link(const ipAddress &net, const ipAddress &mask)
{
    ipAddress local = get_local_ip("", false);
    ipAddress saved = local_mask(cache_mutex, saved_address);
    // The shorter prefix decides, since the wider network can contain the narrower one. A /16
    // `net` against a local /24 is compared over 16 bits, so a local address anywhere in that /16
    // is a conflict.
    ipAddress m = prefix_from_netmask(mask) < prefix_from_netmask(saved) ? mask : saved;
    if (local.family != IP_FAMILY_V4 || net.family != IP_FAMILY_V4 || m.family != IP_FAMILY_V4)
        return false;
    if (!ip_in_subnet(local, net, m))
        return false;
    OLOG(LL_D, LM_OS, "it is conflict between (%s/%d) and (%s/%d %s)", ip_to_string(net).c_str(),
         static_cast<int>(prefix_from_netmask(mask)), ip_to_string(local).c_str(),
         static_cast<int>(prefix_from_netmask(saved)), "");
    return true;
}

// Counts equal leading octets, 0 to 4, and stops at the first difference: 10 1 2 3 against 10 1 9
// 3 gives 2, although the last octets match. The UDP and TCP traces rank answers by this number.
uint32_t osInterfaceBase::_same_prefix_octets(const ipAddress &a, const ipAddress &b)
{
    if (a.family != IP_FAMILY_V4 || b.family != IP_FAMILY_V4 || a.addr[0] != b.addr[0])
        return 0;
    uint32_t n = 1;
    while (n < 4 && a.addr[n] == b.addr[n])
        ++n;
    return n;
}

// ---- probes ----

bool osInterfaceBase::do_icmp(const ipAddress &destination, waitTimeout wait, uint8_t *reply,
                              uint32_t &reply_length)
{
    OLOG(LL_O, LM_OS, "send ICMP to : %s", ip_to_string(destination).c_str());
    // reply_length is the buffer size on entry and the received length after a read. The buffer
    // also holds the outgoing request, hence the minimum size.
    if (destination.family != IP_FAMILY_V4 || reply == nullptr || reply_length < icmpEcho::ECHO_REQUEST_LEN)
        return false;
    // On Linux a raw ICMP socket needs root or CAP_NET_RAW; without it the probe ends here.
    uniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP));
    if (!fd) {
        OLOG(LL_W, LM_OS, "create icmp socket fail");
        return false;
    }
    sockaddr_in to = v4_sockaddr(destination, 0);
    std::memset(reply, 0, reply_length);
    icmpEcho::build_request(reply, echo_identifier(), echo_stamp());
    // The same echo is sent twice, so one lost packet need not lose the probe. A failed send ends
    // the loop but not the probe, as the first echo may already be on its way.
    for (int i = 0; i < 2; ++i) {
        if (!wait_ready(fd.get(), POLLOUT, PROBE_SEND_WAIT) ||
            ::sendto(fd.get(), reply, icmpEcho::ECHO_REQUEST_LEN, MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr *>(&to),
                     sizeof to) != static_cast<ssize_t>(icmpEcho::ECHO_REQUEST_LEN)) {
            OLOG(LL_O, LM_OS, "send icmp data fail");
            break;
        }
    }
    // Clears the request out of the shared buffer, so that its bytes cannot be taken for part of
    // an answer.
    std::memset(reply, 0, reply_length);
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = -1;
    if (wait_ready(fd.get(), POLLIN, wait))
        n = ::recvfrom(fd.get(), reply, reply_length, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n <= 0) {
        OLOG(LL_O, LM_OS, "recv icmp data fail : %d", n < 0 ? errno : 0);
        reply_length = 0;
        return false;
    }
    reply_length = static_cast<uint32_t>(n);
    // One packet is read and only its sender is checked here; ping and trace_hop_by_icmp then test
    // the content with parse_echo_reply. After a mismatch reply_length still holds the received
    // size.
    return std::memcmp(&from.sin_addr, destination.addr, 4) == 0;
}

uint32_t osInterfaceBase::ping(const ipAddress &destination, waitTimeout wait)
{
    uint8_t buf[PING_BUFFER];
    uint32_t len = sizeof buf;
    if (!do_icmp(destination, wait, buf, len))
        return NO_ANSWER;
    uint32_t stamp = 0;
    uint8_t ttl = 0;
    if (!icmpEcho::parse_echo_reply(buf, len, echo_identifier(), stamp, ttl))
        return NO_ANSWER;
    // Unsigned subtraction stays right when the 32-bit clock wraps while the echo is out: a stamp
    // of 0xFFFFFFF0 and a current value of 0x10 give 32 ms.
    return echo_stamp() - stamp;
}

uint32_t osInterfaceBase::trace_hop_by_icmp(const ipAddress &destination, waitTimeout wait)
{
    OLOG(LL_D, LM_DLK, "Trace by ICMP to : %s", ip_to_string(destination).c_str());
    uint8_t buf[PING_BUFFER];
    uint32_t len = sizeof buf;
    if (!do_icmp(destination, wait, buf, len))
        return NO_ANSWER;
    uint32_t stamp = 0;
    uint8_t ttl = 0;
    if (!icmpEcho::parse_echo_reply(buf, len, echo_identifier(), stamp, ttl))
        return NO_ANSWER;
    // One exchange is enough, because the distance is worked out from the TTL in the reply instead
    // of by probing hop by hop.
    return icmpEcho::hops_from_ttl(ttl);
}

uint32_t osInterfaceBase::trace_hop_by_udp(const ipAddress &destination, const ipAddress &mine, uint16_t port,
                                           uint32_t max_ttl)
{
    OLOG(LL_D, LM_DLK, "Trace by UDP to : %s, my public ip : %s", ip_to_string(destination).c_str(),
         ip_to_string(mine).c_str());
    uniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        OLOG(LL_W, LM_OS, "create udp socket fail");
        return NO_ANSWER;
    }
    // The family test must come before v4_sockaddr reads the address bytes, and the trace socket
    // must be ready before the loop calls _recv_trace_reply.
    if (!_prepare_trace_socket() || destination.family != IP_FAMILY_V4)
        return NO_ANSWER;
    sockaddr_in to = v4_sockaddr(destination, port);
    uint32_t result = NO_ANSWER;
    uint32_t best = 0;
    // Each round lets the packet travel one hop further, so the router where its TTL runs out can
    // report back. A failed option, a failed send or a missing answer gives up this TTL only.
    for (uint32_t ttl = 1; ttl <= max_ttl; ++ttl) {
        int t = static_cast<int>(ttl);
        if (::setsockopt(fd.get(), IPPROTO_IP, IP_TTL, &t, sizeof t) != 0) {
            OLOG(LL_O, LM_OS, "set send socket option ttl fail, ttl = %d", t);
            continue;
        }
        if (!wait_ready(fd.get(), POLLOUT, PROBE_SEND_WAIT) ||
            ::sendto(fd.get(), TRACE_PAYLOAD, sizeof TRACE_PAYLOAD - 1, MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
            OLOG(LL_O, LM_OS, "send data fail");
            continue;
        }
        uint32_t answer = _recv_trace_reply();
        if (answer == 0)
            continue;
        ipAddress from = ipv4_from_bytes(&answer);
        // An answer from `mine` itself is an exact hit and ends the search.
        if (ipAddress::equal(from, mine)) {
            result = ttl;
            break;
        }
        uint32_t same = _same_prefix_octets(mine, from);
        // Otherwise the TTL whose answer shares the most leading octets with `mine` is kept, the
        // earlier one on a tie: 1, 3, 3 and 2 shared octets at TTLs 4 to 7 give 5. When no answer
        // shares even the first octet, the result stays NO_ANSWER.
        if (same > best)
            result = ttl;
        best = std::max(best, same);
    }
    return result;
}

uint32_t osInterfaceBase::trace_hop_by_tcp(const ipAddress &destination, const ipAddress &mine, uint16_t port,
                                           uint32_t max_ttl)
{
    OLOG(LL_D, LM_DLK, "Trace by TCP to : %s, my public ip : %s", ip_to_string(destination).c_str(),
         ip_to_string(mine).c_str());
    // Another family gets -1 in place of a socket and so leaves through the same failure path,
    // before its address bytes are read as IPv4.
    int icmp_fd = destination.family == IP_FAMILY_V4
                      ? ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP)
                      : -1;
    uniqueFd icmp(icmp_fd);
    if (!icmp) {
        OLOG(LL_W, LM_OS, "create icmp socket fail");
        return NO_ANSWER;
    }
    sockaddr_in to = v4_sockaddr(destination, port);
    uint32_t result = NO_ANSWER;
    uint32_t best = 0;
    for (uint32_t ttl = 1; ttl <= max_ttl; ++ttl) {
        // Each TTL gets its own socket, because a connection attempt already under way cannot be
        // started again with another TTL. The guard closes it at the end of the round.
        uniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!tcp) {
            OLOG(LL_W, LM_OS, "create tcp socket fail");
            break;
        }
        int t = static_cast<int>(ttl);
        // The TTL must be set before connect, whose first packet already carries it.
        if (::setsockopt(tcp.get(), IPPROTO_IP, IP_TTL, &t, sizeof t) != 0) {
            OLOG(LL_W, LM_OS, "set socket option ttl fail, ttl = %d", t);
        } else {
            int rc = ::connect(tcp.get(), reinterpret_cast<sockaddr *>(&to), sizeof to);
            // EINPROGRESS is the normal result of a non-blocking connect. A failure is only
            // logged, since the trace depends on the ICMP report read below and not on the
            // connection.
            if (rc != 0 && (errno != EINPROGRESS || !wait_ready(tcp.get(), POLLOUT, PROBE_SEND_WAIT)))
                OLOG(LL_O, LM_OS, "connect data fail");
        }
        uint8_t buf[TRACE_BUFFER];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = -1;
        // The wait grows with the distance: about 60 ms at TTL 1 and 250 ms at TTL 20.
        if (wait_ready(icmp.get(), POLLIN, waitTimeout{10 * ttl + 50, 1}))
            n = ::recvfrom(icmp.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n <= 0)
            continue;
        icmpEcho::ipv4Icmp packet;
        if (!icmpEcho::parse_ipv4(buf, static_cast<size_t>(n), packet))
            continue;
        if (packet.protocol != icmpEcho::IP_PROTO_ICMP)
            break;
        ipAddress sender = ipv4_from_bytes(&from.sin_addr);
        OLOG(LL_V, LM_OS, "icmp recv from %s, type = %d", ip_to_string(sender).c_str(), packet.type);
        // The raw socket also sees unrelated ICMP traffic such as echo replies; those types use up
        // the round without ending the trace.
        if (packet.type != icmpEcho::TYPE_UNREACHABLE && packet.type != icmpEcho::TYPE_TIME_EXCEEDED)
            continue;
        if (ipAddress::equal(sender, mine)) {
            result = ttl;
            break;
        }
        uint32_t same = _same_prefix_octets(mine, sender);
        // Ranks as trace_hop_by_udp does: only a strictly longer match moves the result, so the
        // nearest of equally good hops wins.
        if (same > best)
            result = ttl;
        best = std::max(best, same);
    }
    return result;
}
