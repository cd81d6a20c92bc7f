// communicationGateway and communicationUDP: the datagram sockets.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <new>
#include <sys/socket.h>

#include "foundation/logger.h"
#include "os/communication.h"

namespace {

// Datagram sockets for the gateway tunnel and for general UDP use, built on the raw operations of
// the base class. Gateway sends hold send_mutex_ for the whole send, waits included, and turn the
// raw state into a caller code, while gateway reads take no lock. The gateway's batch read asks
// the kernel once per socket for receive coalescing; joined datagrams are split here, and what
// does not go out at once waits in `pending` and is served before the socket is read again. The
// general UDP class adds binding and port lookup, passes raw states through and takes no lock
// here. The limiter below is shared by the drop messages of the coalescing read.
logRateLimit gro_drop_log;

// Port in network byte order. 0 stands for no descriptor, a failed getsockname, another family, or
// a socket that is not bound yet.
uint16_t local_port_of(int fd)
{
    sockaddr_storage sa;
    socklen_t len = sizeof sa;
    if (fd <= 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return 0;
    if (sa.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(&sa)->sin_port;
    if (sa.ss_family == AF_INET6)
        return reinterpret_cast<const sockaddr_in6 *>(&sa)->sin6_port;
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// communicationGateway

// Receive coalescing: a read takes up to GRO_MESSAGES whole reads of the
// socket, each with room for 64 KiB of datagrams; what the caller's slots do
// not take at once waits in `pending`, in order.
struct communicationGateway::groState {
    // The UDP length field has 16 bits, so a whole coalesced read fits in one room.
    static constexpr uint32_t ROOM = 65536;
    static constexpr uint32_t GRO_MESSAGES = 32;
    // The kernel joins at most 64 datagrams; a read holds no more than this.
    static constexpr uint32_t PIECES_PER_READ = 64;
    // `data` points into `rooms` and owns nothing. It stays valid only until the next recvmmsg
    // writes the rooms, so pieces have to be handed out before that.
    struct piece {
        const uint8_t *data;
        uint32_t length;
        ipAddress address;
        uint16_t port;
    };
    // 2 MiB (65536 * 32). On a failed allocation this is null instead of throwing; the first batch
    // read checks it and falls back to plain reads.
    std::unique_ptr<uint8_t[]> rooms{new (std::nothrow) uint8_t[size_t(ROOM) * GRO_MESSAGES]};
    piece pending[GRO_MESSAGES * PIECES_PER_READ];
    // Pieces from head up to tail are still to be handed out. This is no ring: both go back to 0
    // before the next read fills the array from its start.
    uint32_t head = 0;
    uint32_t tail = 0;
};

// Defined here and not in the header, because the unique_ptr member can only destroy groState
// where that type is complete.
communicationGateway::communicationGateway() = default;
communicationGateway::~communicationGateway() = default;

// Only a failure to create the socket makes this false; missing offloads or a refused option leave
// a usable socket. The reader's fields are reset without a lock, so no batch read may run
// meanwhile.
bool communicationGateway::create(uint32_t family)
{
    if (!_create_socket(family, SOCK_DGRAM, 0)) {
        OLOG(_fail_level(LL_E), LM_GW, "can not create socket.");
        return false;
    }
    _set_socket_buffer(BIG_SOCKET_BUFFER, BIG_SOCKET_BUFFER);
    _clear_dont_fragment();
    // A new socket: segmentation as the kernel allows it, receive
    // coalescing tried again by the first batch read.
    fdHold h(*this, -1);
    int size = 0;
    socklen_t len = sizeof size;
    std::lock_guard<std::mutex> lock(send_mutex_);
    // Reading the option is the probe: a kernel without UDP_SEGMENT fails the call. The value read
    // is not used.
    udp_gso_ =
        h && offload_allowed(offloadKind::udp) && getsockopt(h.fd(), SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
    // No size counts as refused yet; a limit learned on an earlier socket must not carry over.
    gso_refused_ = UINT32_MAX;
    gro_tried_ = false;
    // Datagrams left over from the previous socket are discarded, while the rooms are kept for
    // reuse.
    if (gro_)
        gro_->head = gro_->tail = 0;
    OLOG(LL_D, LM_GW, "gateway socket udp segmentation %s", udp_gso_ ? "on" : "off");
    return true;
}

// One rule for every outer datagram: never "don't fragment". Batches sent
// by segmentation leave without it anyway; a datagram sent alone would
// carry it (the kernel's default) and vanish on a path with a smaller MTU
// whose "fragmentation needed" is filtered, where the batches get through
// fragmented. IPv6 has no such bit (routers never fragment): there the inner
// MTU has to fit the path.
void communicationGateway::_clear_dont_fragment()
{
    if (family_ != IP_FAMILY_V4)
        return;
    fdHold h(*this, -1);
    int mode = IP_PMTUDISC_DONT;
    // A refusal is only logged; the socket then goes on with the kernel's default.
    if (h && setsockopt(h.fd(), IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode) != 0)
        OLOG(_fail_level(LL_W), LM_GW, "gateway socket: clearing don't-fragment failed: %s",
             std::strerror(errno));
}

// The lock is held through the wait, so one blocked send delays every other gateway sender: with a
// wait of {100, 10}, up to about a second.
commResult communicationGateway::send_message(const ipAddress &address, uint16_t port, const void *buffer,
                                              uint32_t length, waitTimeout wait)
{
    socketState state;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        state = _wait_send_to(address, port, buffer, length, wait);
    }
    OLOG(LL_O, LM_GW, "send data by gateway socket to [%s] : %d, length=%d state=%d",
         ip_to_string(address).c_str(), ntohs(port), static_cast<int>(length), code_of(state));
    return _map_result(state);
}

// Changes the socket's TTL for one datagram and puts it back. The TTL belongs to the socket, not
// to the datagram, so set, send and restore share one hold of send_mutex_; otherwise another
// thread's datagram could leave with the temporary value. A ttl of 0 sends with the current
// setting.
commResult communicationGateway::send_message_ttl(const void *buffer, uint32_t length,
                                                  const ipAddress &address, uint16_t port, waitTimeout wait,
                                                  int ttl)
{
    socketState state;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        fdHold h(*this, -1);
        // The hop limit of an IPv6 socket is its own option.
        const int level = family_ == IP_FAMILY_V6 ? IPPROTO_IPV6 : IPPROTO_IP;
        const int opt = family_ == IP_FAMILY_V6 ? IPV6_UNICAST_HOPS : IP_TTL;
        int old_ttl = 0;
        if (ttl != 0 && h) {
            socklen_t len = sizeof old_ttl;
            if (getsockopt(h.fd(), level, opt, &old_ttl, &len) != 0) {
                OLOG(_fail_level(LL_W), LM_GW, "getsockopt get ttl fail errCode=%d", errno);
                // 0 marks that there is nothing to restore. The TTL was not changed in this case,
                // and the datagram still goes out with the current one.
                old_ttl = 0;
            } else if (setsockopt(h.fd(), level, opt, &ttl, sizeof ttl) != 0) {
                OLOG(_fail_level(LL_W), LM_GW, "setsockopt set ttl fail errCode=%d", errno);
            }
        }
        // Runs with send_mutex_ already held. The mutex is not recursive, so the base send
        // functions must not lock it themselves.
        state = _wait_send_to(address, port, buffer, length, wait);
        // Runs whatever the send returned, so a time-out or error does not leave the temporary TTL
        // on the socket.
        if (ttl != 0 && old_ttl != 0 && h && setsockopt(h.fd(), level, opt, &old_ttl, sizeof old_ttl) != 0)
            OLOG(_fail_level(LL_W), LM_GW, "setsockopt reset ttl fail errCode=%d", errno);
    }
    OLOG(LL_V, LM_GW, "send data return state : %d", code_of(state));
    return _map_result(state);
}

// One attempt without polling for readiness. It can still block on send_mutex_ while another
// thread's send is waiting.
commResult communicationGateway::send_message_nowait(const ipAddress &address, uint16_t port,
                                                     const void *buffer, uint32_t length)
{
    socketState state;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        state = _send_data_to(address, port, buffer, length);
    }
    OLOG(LL_O, LM_GW, "send data by gateway socket to [%s] : %d, length=%d state=%d",
         ip_to_string(address).c_str(), ntohs(port), static_cast<int>(length), code_of(state));
    return _map_result(state);
}

// Takes no send_mutex_, so a waiting reader does not hold up senders. It reads the socket itself
// and does not look at pieces kept in `pending`.
commResult communicationGateway::read_message(void *buffer, uint32_t &length, waitTimeout wait,
                                              ipAddress &address, uint16_t &port)
{
    socketState state = _wait_recv_from(address, port, buffer, length, wait, nullptr);
    OLOG(LL_V, LM_GW, "recv data by gateway socket return state : %d", code_of(state));
    if (state == socketState::done)
        OLOG(LL_O, LM_GW, "recv data by gateway socket from [%s]:%d length=%d", ip_to_string(address).c_str(),
             ntohs(port), static_cast<int>(length));
    return _map_result(state);
}

commResult communicationGateway::read_message_nowait(void *buffer, uint32_t &length, ipAddress &address,
                                                     uint16_t &port)
{
    socketState state = _recv_data_from(address, port, buffer, length);
    OLOG(LL_V, LM_GW, "recv data by gateway socket return state : %d", code_of(state));
    if (state == socketState::done)
        OLOG(LL_O, LM_GW, "recv data by gateway socket from [%s]:%d length=%d", ip_to_string(address).c_str(),
             ntohs(port), static_cast<int>(length));
    return _map_result(state);
}

int communicationGateway::read_messages_nowait(datagramSlot *slots, uint32_t count)
{
    // Once per socket: create clears the flag, since the option belongs to the descriptor and has
    // to be set again on a new one. Rooms from an earlier socket are reused.
    if (!gro_tried_) {
        gro_tried_ = true;
        fdHold h(*this, -1);
        int one = 1;
        if (h && offload_allowed(offloadKind::udp) && !gro_) {
            gro_.reset(new (std::nothrow) groState);
            // Either allocation may fail; without rooms the state is useless, and a null gro_
            // selects the plain batch read below.
            if (gro_ && !gro_->rooms)
                gro_.reset();
        }
        // When the kernel refuses the option, the rooms are freed and later calls take the plain
        // path.
        if (h && gro_ && setsockopt(h.fd(), SOL_UDP, UDP_GRO, &one, sizeof one) != 0)
            gro_.reset();
        OLOG(LL_D, LM_GW, "gateway socket udp receive coalescing %s", gro_ ? "on" : "off");
    }
    const int n = gro_ ? _recv_batch_gro(slots, count) : _recv_batch_from(slots, count);
    OLOG(LL_V, LM_GW, "recv %d datagrams by gateway socket", n);
    return n;
}

// Datagrams that arrive alone land in the caller's slots as with
// _recv_batch_from; a read that carries several (the segment size in its
// control message) keeps its first in the slot, and the rest of it, with
// every later read of the same call, waits in `pending` for the next calls,
// so the order stays the order of arrival.
int communicationGateway::_recv_batch_gro(datagramSlot *slots, uint32_t count)
{
    groState &g = *gro_;
    uint32_t out = 0;
    // Leftovers go first. A piece too long for its slot still uses the slot, with ok false and its
    // real length, so the caller can see the drop.
    for (; out < count && g.head < g.tail; ++out, ++g.head) {
        const groState::piece &p = g.pending[g.head];
        datagramSlot &s = slots[out];
        s.ok = p.length <= s.length;
        if (s.ok)
            std::memcpy(s.buffer, p.data, p.length);
        else
            OLOG_LIMITED(gro_drop_log, _fail_level(LL_W), LM_SOCK, "datagram of more than %u bytes dropped",
                         s.length);
        s.length = p.length;
        s.address = p.address;
        s.port = p.port;
    }
    // Leftovers end the call even if slots remain free: with 10 pending and 40 slots it returns
    // 10. Reading now would overwrite the rooms that undelivered pieces may still point into.
    if (out != 0)
        return int(out);
    g.head = g.tail = 0;
    fdHold h(*this, -1);
    if (!h || count == 0)
        return -1;
    const uint32_t m = count < groState::GRO_MESSAGES ? count : groState::GRO_MESSAGES;
    mmsghdr msgs[groState::GRO_MESSAGES];
    iovec iov[groState::GRO_MESSAGES][2];
    sockaddr_storage from[groState::GRO_MESSAGES];
    // Room for one int control message per read, the segment size; the alignment is needed to walk
    // it as cmsghdr.
    alignas(cmsghdr) uint8_t control[groState::GRO_MESSAGES][CMSG_SPACE(sizeof(int))];
    uint32_t capacity[groState::GRO_MESSAGES];
    for (uint32_t j = 0; j < m; ++j) {
        // Kept apart because the slot's length is overwritten with the result. The cap at ROOM
        // keeps the subtraction for the second part from wrapping.
        capacity[j] = slots[j].length < groState::ROOM ? slots[j].length : groState::ROOM;
        uint8_t *room = g.rooms.get() + size_t(j) * groState::ROOM;
        // Past the slot, the read goes on into the room behind the place
        // the slot's bytes take when they are moved there.
        iov[j][0] = {slots[j].buffer, capacity[j]};
        // For a slot of 1514 bytes, a read of 4200 puts 1514 in the slot and 2686 in the room from
        // offset 1514. Copying the slot's part to the room's start then makes all 4200 contiguous.
        iov[j][1] = {room + capacity[j], groState::ROOM - capacity[j]};
        msgs[j].msg_hdr = {};
        msgs[j].msg_hdr.msg_name = &from[j];
        msgs[j].msg_hdr.msg_namelen = sizeof from[j];
        msgs[j].msg_hdr.msg_iov = iov[j];
        msgs[j].msg_hdr.msg_iovlen = 2;
        msgs[j].msg_hdr.msg_control = control[j];
        msgs[j].msg_hdr.msg_controllen = sizeof control[j];
        msgs[j].msg_len = 0;
    }
    int n;
    do {
        n = ::recvmmsg(h.fd(), msgs, m, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    // Nothing arrived and a failed read look the same to the caller.
    if (n <= 0)
        return -1;
    bool keeping = false; // a read carried several: everything after waits
    for (int j = 0; j < n; ++j) {
        const msghdr &mh = msgs[j].msg_hdr;
        const uint32_t len = msgs[j].msg_len;
        uint32_t segment = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr *>(&mh), c))
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int v = 0;
                // Copied out, since the control data need not be aligned for an int.
                std::memcpy(&v, CMSG_DATA(c), sizeof v);
                segment = v > 0 ? uint32_t(v) : 0;
            }
        // Without a segment size the read is one datagram, and its whole length is the segment.
        if (segment == 0 || segment > len)
            segment = len;
        ipAddress address;
        uint16_t port;
        address_of_sockaddr(from[j], address, port);
        const bool cut = (mh.msg_flags & MSG_TRUNC) != 0;
        datagramSlot &s = slots[j];
        // Until a read carries several, each one has used its own slot, so `out` equals j here and
        // the filled slots have no gaps.
        if (!keeping && (cut || segment == len)) {
            // Alone, in place; one longer than its slot is dropped as
            // _recv_batch_from drops it.
            s.ok = !cut && len <= capacity[j];
            if (!s.ok)
                OLOG_LIMITED(gro_drop_log, _fail_level(LL_W), LM_SOCK,
                             "datagram of more than %u bytes dropped", s.length);
            s.length = len;
            s.address = address;
            s.port = port;
            ++out;
            continue;
        }
        if (cut)
            continue;
        uint8_t *room = g.rooms.get() + size_t(j) * groState::ROOM;
        // Needed for single datagrams behind a coalesced one too: their slot is not reported as
        // filled, so the caller may reuse its buffer before the piece is handed out.
        std::memcpy(room, s.buffer, len < capacity[j] ? len : capacity[j]);
        uint32_t at = 0;
        if (!keeping) {
            // The first stays in its slot.
            s.ok = segment <= capacity[j];
            s.length = segment;
            s.address = address;
            s.port = port;
            ++out;
            at = segment;
            keeping = true;
        }
        // The last piece may be shorter: 3300 bytes in segments of 1400 give 1400 in the slot,
        // then pieces of 1400 and 500. Both limits keep the writes inside `pending`.
        for (uint32_t pieces = 0; at < len; at += segment, ++pieces) {
            if (pieces == groState::PIECES_PER_READ || g.tail == sizeof g.pending / sizeof g.pending[0]) {
                OLOG_LIMITED(gro_drop_log, _fail_level(LL_W), LM_SOCK, "coalesced datagrams past %u dropped",
                             groState::PIECES_PER_READ);
                break;
            }
            g.pending[g.tail++] = {room + at, len - at < segment ? len - at : segment, address, port};
        }
    }
    // Counts filled slots only. If reads bring A, then B1 to B3 joined, then C, this returns 2 (A
    // and B1), and the next call hands out B2, B3 and C.
    return int(out);
}

uint32_t communicationGateway::send_messages(datagramSlot *slots, uint32_t count, waitTimeout wait)
{
    uint32_t sent = 0;
    // Clears values left from an earlier use of the slots, such as a batch read.
    for (uint32_t i = 0; i < count; ++i)
        slots[i].ok = false;
    // Held for the whole batch, so no other gateway send gets in between; each datagram sent alone
    // can add its full wait to that time.
    std::lock_guard<std::mutex> lock(send_mutex_);
    for (uint32_t i = 0; i < count;) {
        // Each round moves on by at least one slot, so the loop ends. If 6 of 10 go out and the
        // next call sends none, slot 6 is tried alone and slots 7 to 9 go as a new batch.
        const int n = _send_batch_to(slots + i, count - i);
        if (n > 0) {
            sent += uint32_t(n);
            i += uint32_t(n);
            continue;
        }
        // The socket takes nothing more for now, or this one is refused:
        // this datagram alone, with the wait, then the rest as a batch again.
        datagramSlot &s = slots[i];
        // A failure or time-out costs only this datagram; the ones behind it are still tried.
        s.ok = _wait_send_to(s.address, s.port, s.buffer, s.length, wait) == socketState::done;
        sent += s.ok ? 1 : 0;
        ++i;
    }
    OLOG(LL_O, LM_GW, "send %u of %u datagrams by gateway socket", sent, count);
    return sent;
}

uint16_t communicationGateway::get_local_port()
{
    fdHold h(*this, -1);
    uint16_t port = h ? local_port_of(h.fd()) : 0;
    // Port 0 also comes back for a socket that is not bound yet, not just for a failed call.
    if (port == 0)
        OLOG(_fail_level(LL_W), LM_GW, "get local port getsockname fail");
    OLOG(LL_D, LM_GW, "get local port %d", ntohs(port));
    return port;
}

// ---------------------------------------------------------------------------
// communicationUDP

bool communicationUDP::create(uint32_t family, bool dont_route)
{
    if (!_create_socket(family, SOCK_DGRAM, 0)) {
        OLOG(_fail_level(LL_E), LM_OTHER, "can not create socket.");
        return false;
    }
    if (dont_route) {
        int one = 1;
        // SO_DONTROUTE limits sends to directly connected networks. A refusal is logged, and the
        // socket is still reported as created.
        if (setsockopt(get_socket(), SOL_SOCKET, SO_DONTROUTE, &one, sizeof one) != 0)
            OLOG(_fail_level(LL_W), LM_OTHER, "set socket SO_DONTROUTE fail: %d", errno);
    }
    return true;
}

bool communicationUDP::bind_port(uint16_t port)
{
    fdHold h(*this, -1);
    if (!h)
        return false;
    // An all-zero address of the socket's own family is the wildcard, so the port is bound on all
    // local addresses.
    ipAddress any{};
    any.family = family_;
    sockaddr_storage sa;
    unsigned len = 0;
    if (!_make_sockaddr(any, port, sa, len))
        return false;
    if (::bind(h.fd(), reinterpret_cast<sockaddr *>(&sa), len) != 0)
        return false;
    OLOG(LL_D, LM_OTHER, "bind port %d succ.", port);
    return true;
}

// Binds the address together with the first free port from 10000 to 29999. True does not always
// mean bound: an address of another family is passed over.
bool communicationUDP::bind_ip(const ipAddress &address)
{
    fdHold h(*this, -1);
    if (!h)
        return false;
    if (address.family != family_)
        return true; // nothing to bind for another family
    for (uint32_t p = UDP_BIND_FIRST_PORT; p <= UDP_BIND_LAST_PORT; ++p) {
        sockaddr_storage sa;
        unsigned len = 0;
        // The loop counts in host order, while the socket address takes network order.
        if (!_make_sockaddr(address, htons(static_cast<uint16_t>(p)), sa, len))
            return false;
        if (::bind(h.fd(), reinterpret_cast<sockaddr *>(&sa), len) == 0) {
            OLOG(LL_D, LM_OTHER, "bind port %d succ.", static_cast<int>(p));
            return true;
        }
        // Only a port that is taken or not permitted is worth another try. An address this host
        // does not have, for one, would fail the same way on all 20000 ports.
        if (errno != EADDRINUSE && errno != EACCES)
            return false; // no other port will do better
    }
    return false;
}

// Sends a datagram before asking, because an unbound UDP socket has port 0 until its first send
// makes the kernel choose one. A socket already bound keeps its port.
uint16_t communicationUDP::get_local_port()
{
    ipAddress loopback{};
    loopback.family = family_;
    if (family_ == IP_FAMILY_V4) {
        const uint8_t lo[4] = {127, 0, 0, 1};
        std::memcpy(loopback.addr, lo, 4);
    } else {
        loopback.addr[15] = 1;
    }
    const char probe = '1';
    // The result is ignored, since only the implicit binding matters. The wait can hold the caller
    // for up to about a second (10 polls of 100 ms).
    _wait_send_to(loopback, htons(1), &probe, 1, waitTimeout{100, 10});
    fdHold h(*this, -1);
    uint16_t port = h ? local_port_of(h.fd()) : 0;
    OLOG(LL_D, LM_OTHER, "communicationUDP get local port %d", ntohs(port));
    return port;
}

// Returns the raw state, so a caller can tell a family mismatch from a failed send. Unlike the
// gateway's sends, it takes no send_mutex_ here.
socketState communicationUDP::send_to(const void *buffer, uint32_t length, waitTimeout wait,
                                      const ipAddress &address, uint16_t port)
{
    return _wait_send_to(address, port, buffer, length, wait);
}

socketState communicationUDP::send_to_nowait(const void *buffer, uint32_t length, const ipAddress &address,
                                             uint16_t port)
{
    return _send_data_to(address, port, buffer, length);
}

// outside_stop lets the caller end the wait with a flag of its own, without closing the socket;
// null means there is none.
socketState communicationUDP::recv_from(void *buffer, uint32_t &length, waitTimeout wait, ipAddress &address,
                                        uint16_t &port, const stopFlag *outside_stop)
{
    return _wait_recv_from(address, port, buffer, length, wait, outside_stop);
}
