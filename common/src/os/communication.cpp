// communicationBase: descriptors, sliced waits, stream and datagram calls.
#include "os/communication.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "foundation/logger.h"
#include "foundation/uniqueFd.h"

namespace {

// These errors mean the call moved no data and may be repeated. POSIX lets EAGAIN and EWOULDBLOCK
// differ, so both are tested.
bool is_retry_errno(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

// A zero in either field asks for one attempt without polling. _wait_socket then answers done at
// once, and the stream loops turn a would-block into a timeout instead of spinning.
bool no_wait(waitTimeout wait)
{
    return wait.interval == 0 || wait.slices == 0;
}

// Drops and failures a remote sender (or a full path) can cause once per
// datagram: logged at most once a second each, with a count of the rest.
logRateLimit oversize_send_log;
logRateLimit oversize_recv_log;
logRateLimit sendto_fail_log;

// One segmented UDP send: at most this many datagrams (the kernel's limit
// on older versions) and this many payload bytes (65535 less IPv6's 40 and
// UDP's 8, with room to spare).
constexpr uint32_t UDP_GSO_SEGMENTS_MAX = 64;
constexpr uint32_t UDP_GSO_BYTES_MAX = 65000;

// One datagram of a recvmmsg/sendmmsg batch: its buffer and its address.
void point_mmsg(mmsghdr &m, iovec &iov, sockaddr_storage &sa, socklen_t sa_len)
{
    // Clearing the header also clears the control data and flags, which start as stack garbage in
    // the batch arrays. Only pointers are stored, so iov and sa must outlive the system call.
    m.msg_hdr = {};
    m.msg_hdr.msg_name = &sa;
    m.msg_hdr.msg_namelen = sa_len;
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
    m.msg_len = 0;
}

// How many slots from the first go as one segmented send: equal lengths to
// one destination (the last may be shorter), within what one UDP send
// carries. 1 when the first goes alone.
uint32_t udp_gso_run(const datagramSlot *slots, uint32_t count, uint32_t refused)
{
    // Lengths 1200, 1200, 500, 1200 to one destination give 3: the 500 ends the run and the last
    // starts another. Sizes from `refused` upwards go alone, because the kernel has already turned
    // down segmentation at that size.
    const uint32_t size = slots[0].length;
    if (size == 0 || size >= refused)
        return 1;
    uint32_t g = 1;
    uint32_t total = size;
    while (g < count && g < UDP_GSO_SEGMENTS_MAX) {
        const datagramSlot &s = slots[g];
        // The byte limit can end a run before the segment limit does: at 1200 bytes, 54 datagrams
        // make 64800 and a 55th would pass 65000.
        if (s.length == 0 || s.length > size || total + s.length > UDP_GSO_BYTES_MAX ||
            !(s.address == slots[0].address) || s.port != slots[0].port)
            break;
        total += s.length;
        ++g;
        // The kernel cuts the payload every `size` bytes, so a shorter datagram can only be the
        // last; anything after it would be cut at the wrong place.
        if (s.length < size)
            break;
    }
    return g;
}

} // namespace

// The port is copied as it stands in the socket address, in network byte order, which is also what
// _make_sockaddr expects. A family other than IPv4 or IPv6 yields a default address and port 0.
void address_of_sockaddr(const sockaddr_storage &sa, ipAddress &address, uint16_t &port)
{
    address = ipAddress{};
    port = 0;
    if (sa.ss_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(&sa);
        address.family = IP_FAMILY_V4;
        std::memcpy(address.addr, &sin->sin_addr, 4);
        port = sin->sin_port;
    } else if (sa.ss_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&sa);
        address.family = IP_FAMILY_V6;
        std::memcpy(address.addr, &sin6->sin6_addr, 16);
        port = sin6->sin6_port;
    }
}

// An unset or empty variable, "on" and "1" allow both kinds, while "tun" and "udp" allow just the
// one named. Any other value, such as "off", forbids both.
bool offload_allowed(offloadKind kind)
{
    const char *v = std::getenv(OFFLOAD_ENV);
    if (v == nullptr || *v == 0 || std::strcmp(v, "on") == 0 || std::strcmp(v, "1") == 0)
        return true;
    if (std::strcmp(v, "tun") == 0)
        return kind == offloadKind::tun;
    if (std::strcmp(v, "udp") == 0)
        return kind == offloadKind::udp;
    return false;
}

// ---------------------------------------------------------------------------
// Descriptor holding

communicationBase::fdHold::fdHold(communicationBase &owner, int descriptor)
{
    // A descriptor passed in by the caller is used as it is and not counted, so close() does not
    // wait for it; the caller must keep it open.
    if (descriptor != 0 && descriptor != -1) {
        fd_ = descriptor;
        return;
    }
    // The count goes up before the descriptor is read. The other way round, close() could find no
    // holders between the two steps and close a number this holder is about to use.
    owner.holders_.fetch_add(1);
    int fd = owner.socket_.load();
    if (fd <= 0) {
        owner._release_hold();
        return;
    }
    owner_ = &owner;
    fd_ = fd;
}

communicationBase::fdHold::~fdHold()
{
    if (owner_)
        owner_->_release_hold();
}

void communicationBase::_release_hold()
{
    // fetch_sub returns the count before the subtraction, so 1 means the last holder has left and
    // must close what close() had to leave open.
    if (holders_.fetch_sub(1) == 1)
        _close_deferred();
}

void communicationBase::_close_deferred()
{
    // The exchange lets one caller win when the last holder and close() arrive together; the other
    // gets -1, so the number is not closed twice.
    int fd = deferred_fd_.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

communicationBase::~communicationBase()
{
    close();
    // No holder can be left once the object dies; release what close deferred.
    _close_deferred();
}

void communicationBase::close()
{
    // The flag is set before the shutdown below, so a waiter woken by it finds the flag and ends
    // instead of carrying on with the socket.
    stop_flag_.store(true);
    // From here new holds find no descriptor, and a second close() gets -1 and returns.
    int fd = socket_.exchange(-1);
    if (fd < 0)
        return;
    // Wakes pollers on the descriptor (POLLHUP also for unconnected UDP).
    ::shutdown(fd, SHUT_RDWR);
    // The descriptor is parked rather than closed, since a holder may still be inside poll or
    // recv. Closing it now would let the kernel hand the same number to an unrelated file.
    int old = deferred_fd_.exchange(fd);
    if (old >= 0) {
        // A previous descriptor is still held by a waiter: wait for it to leave.
        // Waiters end within one slice once the stop flag is set.
        while (holders_.load() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::close(old);
    }
    // This check must follow the parking. A holder that left earlier found nothing to close, so
    // the descriptor would stay open; one still present closes it on leaving.
    if (holders_.load() == 0)
        _close_deferred();
}

// Ends traffic and waits but, unlike close(), leaves the descriptor open and in socket_. The hold
// keeps its number from being closed while shutdown runs.
void communicationBase::shut_down()
{
    stop_flag_.store(true);
    fdHold hold(*this, -1);
    if (hold)
        ::shutdown(hold.fd(), SHUT_RDWR);
}

void communicationBase::_attach_descriptor(int fd, uint32_t family)
{
    // A descriptor held before goes as close() lets it go: a waiter on it is
    // woken and its number stays taken until that waiter has left.
    if (socket_.load() != fd)
        close();
    // close() has set the stop flag, so it is cleared once the new descriptor is in place;
    // otherwise each polling wait on the new socket would end in an error.
    socket_.store(fd);
    family_ = family;
    stop_flag_.store(false);
}

// A family mismatch is folded into the general error, while a timeout and a failed datagram keep
// results of their own.
commResult communicationBase::_map_result(socketState state)
{
    switch (state) {
    case socketState::error:
        return commResult::error;
    case socketState::timeout:
        return commResult::timeout;
    case socketState::done:
        return commResult::ok;
    case socketState::family:
        return commResult::error;
    case socketState::dgram:
        return commResult::dgram_fail;
    default:
        return commResult::error;
    }
}

bool communicationBase::_create_socket(uint32_t family, int type, int protocol)
{
    int af = ip_family_to_af(family);
    if (af == AF_UNSPEC)
        return false;
    // The socket is non-blocking because _wait_socket does the waiting: a send or receive after it
    // must return at once even if readiness has gone again. SOCK_CLOEXEC keeps the descriptor out
    // of programs started by exec.
    uniqueFd fd(::socket(af, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
    if (!fd)
        return false;
    if (fd.get() <= 2) {
        // Descriptor 0 reads as "no socket", and 1 and 2 would catch stray
        // output: with the standard descriptors closed, move above them.
        fd.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
        if (!fd)
            return false;
    }
    // Ownership passes to socket_ here. An earlier socket is closed only at this point, so a
    // failure above leaves it in use.
    _attach_descriptor(fd.release(), family);
    return true;
}

void communicationBase::_set_socket_buffer(uint32_t send_size, uint32_t recv_size)
{
    struct which {
        int get_opt, force_opt;
        uint32_t wanted;
        const char *get_err, *name, *set_err;
    };
    const which list[2] = {
        {SO_SNDBUF, SO_SNDBUFFORCE, send_size, "get socket send buffer err", "send",
         "set socket send buffer err"},
        {SO_RCVBUF, SO_RCVBUFFORCE, recv_size, "get socket rcv buffer err", "rcv",
         "set socket rcv buffer err"},
    };
    fdHold h(*this, -1);
    if (!h)
        return;
    // The send buffer is handled first. A failed size query ends the whole method, so the receive
    // buffer is then left alone, while a failure to set a size is only logged.
    for (const which &w : list) {
        int size = 0;
        socklen_t len = sizeof size;
        if (getsockopt(h.fd(), SOL_SOCKET, w.get_opt, &size, &len) != 0) {
            OLOG(_fail_level(LL_W), LM_SOCK, "%s", w.get_err);
            return;
        }
        OLOG(LL_D, LM_SOCK, "socket %s buffer defualt size %d", w.name, size);
        // Buffers are only grown: a default at or above the wanted size stays.
        if (static_cast<uint32_t>(size) < w.wanted) {
            int want = static_cast<int>(w.wanted);
            // The forcing option passes the system's cap (root only); without
            // it the kernel silently clamps the size to its maximum.
            if (setsockopt(h.fd(), SOL_SOCKET, w.force_opt, &want, sizeof want) != 0 &&
                setsockopt(h.fd(), SOL_SOCKET, w.get_opt, &want, sizeof want) != 0)
                OLOG(_fail_level(LL_W), LM_SOCK, "%s", w.set_err);
        }
        // The size is read back because a clamped request succeeds too. Linux reports double the
        // value set, so a granted request for 100000 shows as 200000.
        len = sizeof size;
        if (getsockopt(h.fd(), SOL_SOCKET, w.get_opt, &size, &len) != 0) {
            OLOG(_fail_level(LL_W), LM_SOCK, "%s", w.get_err);
            return;
        }
        OLOG(LL_D, LM_SOCK, "socket %s buffer current size %d", w.name, size);
    }
}

bool communicationBase::_make_sockaddr(const ipAddress &address, uint16_t port, sockaddr_storage &out,
                                       unsigned &out_len)
{
    // Zeroing the structure also leaves the IPv6 flow label and scope id at 0, so a link-local
    // address carries no interface. The port is stored unchanged and must be in network byte
    // order.
    std::memset(&out, 0, sizeof out);
    if (address.family == IP_FAMILY_V4) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&out);
        sin->sin_family = AF_INET;
        sin->sin_port = port;
        std::memcpy(&sin->sin_addr, address.addr, 4);
        out_len = sizeof(sockaddr_in);
        return true;
    }
    if (address.family == IP_FAMILY_V6) {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&out);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = port;
        std::memcpy(&sin6->sin6_addr, address.addr, 16);
        out_len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

bool communicationBase::_connect(const ipAddress &address, uint16_t port, waitTimeout wait, bool *unreachable)
{
    if (unreachable)
        *unreachable = false;
    fdHold h(*this, -1);
    // Without a socket, or with an address of another family, the attempt fails before the kernel
    // is asked, and `unreachable` stays false.
    if (!h || address.family != family_)
        return false;
    sockaddr_storage sa;
    unsigned sa_len = 0;
    if (!_make_sockaddr(address, port, sa, sa_len))
        return false;
    if (::connect(h.fd(), reinterpret_cast<sockaddr *>(&sa), sa_len) == 0)
        return true;
    int err = errno;
    // After EINTR the kernel goes on connecting in the background, just as after EINPROGRESS, so
    // both lead to the wait below rather than to a second connect.
    if (err != EINPROGRESS && err != EINTR) {
        OLOG(_fail_level(LL_E), LM_SOCK, "connect fail with error : %d", err);
        if (err == ENETUNREACH || err == EHOSTUNREACH) {
            if (unreachable)
                *unreachable = true;
            OLOG(LL_D, LM_SOCK, "network unreachable.");
        }
        return false;
    }
    // This flag is never set, so only the object's own stop flag can cut the wait short.
    stopFlag local{false};
    if (_wait_socket(false, wait, h.fd(), &local) != socketState::done)
        return false;
    // Writable means that the attempt has ended, not that it succeeded. SO_ERROR holds the
    // outcome: 0 when connected, otherwise the errno a blocking connect would have returned.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (getsockopt(h.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
        return false;
    if (so_error != 0 && (so_error == ENETUNREACH || so_error == EHOSTUNREACH) && unreachable)
        *unreachable = true;
    return so_error == 0;
}

// Polls for up to wait.slices slices of wait.interval milliseconds and looks at the stop flags
// between them. With interval 100 and 3 slices, a silent socket times out after about 300 ms, and
// a flag raised meanwhile is noticed within about 100. With WAIT_INTERVAL_FOREVER a single poll
// has no limit, so a flag alone does not wake it; activity, a signal or a shutdown does.
socketState communicationBase::_wait_socket(bool for_read, waitTimeout wait, int descriptor,
                                            const stopFlag *outside_stop)
{
    fdHold h(*this, descriptor);
    if (!h)
        return socketState::error;
    // Done here means only that the caller may try. Neither readiness nor the stop flags have been
    // checked, and the non-blocking call that follows finds out.
    if (no_wait(wait))
        return socketState::done;
    auto stopped = [&] { return stop_flag_.load() || (outside_stop && outside_stop->load()); };
    socketState state = socketState::error;
    if (!stopped()) {
        pollfd p{h.fd(), static_cast<short>(for_read ? POLLIN : POLLOUT), 0};
        uint32_t timed_out = 0;
        for (;;) {
            int r =
                ::poll(&p, 1, wait.interval == WAIT_INTERVAL_FOREVER ? -1 : static_cast<int>(wait.interval));
            if (r < 0) {
                // An interrupted poll does not count as a slice, but it starts over with the full
                // interval, so frequent signals can stretch the total wait.
                if (errno == EINTR) {
                    if (stopped())
                        break;
                    continue; // the same slice again
                }
                state = socketState::error;
                break;
            }
            // POLLNVAL is the exception, because it says that the number is not an open
            // descriptor, and a following call could report nothing better.
            if (r > 0) {
                // Hang-up and error count as ready: the following call reports them.
                state = (p.revents & POLLNVAL) ? socketState::error : socketState::done;
                break;
            }
            if (++timed_out >= wait.slices) {
                state = socketState::timeout;
                break;
            }
            if (stopped()) {
                state = socketState::error;
                break;
            }
        }
        // A stop overrides whatever poll found. The shutdown in close() makes the socket look
        // ready, and without this check the caller would go on to use it.
        if (!stopped())
            return state;
    }
    OLOG(LL_D, LM_SOCK, "_stop_flag = %d, outside_stop_flag = %d", stop_flag_.load() ? 1 : 0,
         outside_stop ? (outside_stop->load() ? 1 : 0) : 0);
    return socketState::error;
}

socketState communicationBase::_send_data(const void *buffer, uint32_t length, waitTimeout wait,
                                          int descriptor, uint32_t *sent)
{
    // The count is updated after each partial write, so after a timeout or error the caller still
    // knows how many bytes were handed to the kernel.
    if (sent)
        *sent = 0;
    if (length == 0)
        return socketState::done;
    fdHold h(*this, descriptor);
    if (!h)
        return socketState::error;
    const auto *p = static_cast<const uint8_t *>(buffer);
    uint32_t done = 0;
    // Each pass gets the full wait anew, so the limit applies to a lack of progress and not to the
    // whole buffer. If send takes 600 of 1000 bytes, the next pass waits again for the other 400.
    while (done < length) {
        socketState st = _wait_socket(false, wait, h.fd(), nullptr);
        if (st != socketState::done)
            return st;
        // MSG_NOSIGNAL turns a write to a connection closed by the peer into an EPIPE error
        // instead of a SIGPIPE, which by default ends the process.
        ssize_t n = ::send(h.fd(), p + done, length - done, MSG_NOSIGNAL);
        if (n < 1) {
            // Readiness can vanish between poll and send. With a wait the loop polls again;
            // without one, repeating would spin, so the result is a timeout.
            if (n < 0 && is_retry_errno(errno) && !no_wait(wait))
                continue;
            if (n < 0 && is_retry_errno(errno))
                return socketState::timeout;
            return socketState::error;
        }
        done += static_cast<uint32_t>(n);
        if (sent)
            *sent = done;
    }
    return socketState::done;
}

socketState communicationBase::_recv_data(void *buffer, uint32_t &length, waitTimeout wait, bool fill,
                                          int descriptor)
{
    // `length` goes in as the bytes wanted and, once receiving starts, comes out as the bytes
    // stored, also on failure: 16 wanted and 10 arrived before a timeout leaves 10.
    uint32_t wanted = length;
    if (wanted == 0)
        return socketState::done;
    if (wanted > static_cast<uint32_t>(INT32_MAX)) {
        length = 0;
        return socketState::error;
    }
    fdHold h(*this, descriptor);
    if (!h)
        return socketState::error;
    auto *p = static_cast<uint8_t *>(buffer);
    uint32_t got = 0;
    length = 0;
    while (got < wanted) {
        socketState st = _wait_socket(true, wait, h.fd(), nullptr);
        if (st != socketState::done)
            return st;
        ssize_t n = ::recv(h.fd(), p + got, wanted - got, 0);
        // The requested size is above zero here, so a return of 0 on a stream means the peer has
        // closed its side. That is an error even when part of the data has arrived.
        if (n < 1) {
            if (n < 0 && is_retry_errno(errno) && !no_wait(wait))
                continue;
            if (n < 0 && is_retry_errno(errno))
                return socketState::timeout;
            return socketState::error; // error or the peer closed the connection
        }
        got += static_cast<uint32_t>(n);
        length = got;
        // Without `fill` the first piece is enough, however short; with it the loop goes on until
        // all wanted bytes are there.
        if (!fill)
            break;
    }
    return socketState::done;
}

socketState communicationBase::_send_data_to(const ipAddress &address, uint16_t port, const void *buffer,
                                             uint32_t length)
{
    fdHold h(*this, -1);
    if (!h)
        return socketState::error;
    // The mismatch gets a state of its own, before any system call, so a caller can tell it from a
    // send that failed.
    if (address.family != family_)
        return socketState::family;
    sockaddr_storage sa;
    unsigned sa_len = 0;
    if (!_make_sockaddr(address, port, sa, sa_len))
        return socketState::family;
    ssize_t n;
    // Only an interruption is repeated. A full send buffer (EAGAIN) counts as a failed datagram,
    // because waiting is left to _wait_send_to.
    do {
        n = ::sendto(h.fd(), buffer, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa), sa_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // errno is saved first, since building the log arguments can overwrite it.
        int err = errno;
        OLOG_LIMITED(sendto_fail_log, _fail_level(LL_V), LM_SOCK,
                     "sendto return -1 errno=%d length = %d, [%s] : %d", err, static_cast<int>(length),
                     ip_to_string(address).c_str(), port);
        return socketState::dgram;
    }
    // The byte count needs no check: a datagram goes out whole or not at all.
    return socketState::done;
}

socketState communicationBase::_wait_send_to(const ipAddress &address, uint16_t port, const void *buffer,
                                             uint32_t length, waitTimeout wait)
{
    if (length > MAX_DATAGRAM_SEND) {
        // Never reported as sent: the datagram did not go out.
        OLOG_LIMITED(oversize_send_log, _fail_level(LL_W), LM_SOCK,
                     "datagram of %u bytes not sent (limit %u)", length, MAX_DATAGRAM_SEND);
        return socketState::dgram;
    }
    // The hold taken inside this wait ends when it returns, so the socket may be closed before the
    // send. _send_data_to takes its own hold and then reports an error.
    socketState st = _wait_socket(false, wait, -1, nullptr);
    if (st != socketState::done)
        return st;
    return _send_data_to(address, port, buffer, length);
}

socketState communicationBase::_recv_data_from(ipAddress &address, uint16_t &port, void *buffer,
                                               uint32_t &length)
{
    fdHold h(*this, -1);
    if (!h)
        return socketState::error;
    sockaddr_storage sa;
    socklen_t sa_len = sizeof sa;
    ssize_t n;
    do {
        // recvfrom overwrites the address length, so the full capacity is set again before each
        // try.
        sa_len = sizeof sa;
        // MSG_TRUNC reports the datagram's real length, so a cut one is seen.
        n = ::recvfrom(h.fd(), buffer, length, MSG_TRUNC, reinterpret_cast<sockaddr *>(&sa), &sa_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return socketState::dgram;
    // With a 1500-byte buffer a 2000-byte datagram makes n 2000. The kernel has discarded the
    // excess, so the datagram is dropped, and `length` keeps the buffer size.
    if (static_cast<uint64_t>(n) > length) {
        OLOG_LIMITED(oversize_recv_log, _fail_level(LL_W), LM_SOCK,
                     "datagram of %d bytes dropped (buffer %u)", static_cast<int>(n), length);
        return socketState::dgram;
    }
    // A length of 0 is a valid result, since UDP allows empty datagrams.
    length = static_cast<uint32_t>(n);
    address_of_sockaddr(sa, address, port);
    return socketState::done;
}

int communicationBase::_recv_batch_from(datagramSlot *slots, uint32_t count)
{
    // The arrays below have a fixed size, so a larger count is cut to it.
    if (count > DATAGRAM_BATCH_MAX)
        count = DATAGRAM_BATCH_MAX;
    fdHold h(*this, -1);
    if (!h || count == 0)
        return -1;
    mmsghdr msgs[DATAGRAM_BATCH_MAX];
    iovec iov[DATAGRAM_BATCH_MAX];
    sockaddr_storage from[DATAGRAM_BATCH_MAX];
    for (uint32_t i = 0; i < count; ++i) {
        // On entry a slot's length is its buffer size. It is overwritten with the datagram's
        // length below, so the caller must set it again before reusing the slot.
        iov[i] = {slots[i].buffer, slots[i].length};
        point_mmsg(msgs[i], iov[i], from[i], sizeof from[i]);
    }
    int n;
    do {
        // Takes what is already queued, which may be less than `count`; the caller may read only
        // the first n slots. An empty queue and an error both return -1.
        n = ::recvmmsg(h.fd(), msgs, count, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return -1;
    for (int i = 0; i < n; ++i) {
        datagramSlot &s = slots[i];
        // A datagram longer than its buffer is cut by the kernel: never
        // passed on as if whole.
        s.ok = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) == 0;
        // This must come before the length is overwritten, because the message reports the buffer
        // size.
        if (!s.ok)
            OLOG_LIMITED(oversize_recv_log, _fail_level(LL_W), LM_SOCK,
                         "datagram of more than %u bytes dropped", s.length);
        s.length = msgs[i].msg_len;
        address_of_sockaddr(from[i], s.address, s.port);
    }
    return n;
}

// Sends leading slots in as few messages as possible and returns how many slots went out. Their
// `ok` becomes true; that of the others is not touched, so the caller has to continue at the
// returned index.
int communicationBase::_send_batch_to(datagramSlot *slots, uint32_t count)
{
    if (count > DATAGRAM_BATCH_MAX)
        count = DATAGRAM_BATCH_MAX;
    fdHold h(*this, -1);
    if (!h || count == 0)
        return -1;
    sockaddr_storage to[DATAGRAM_BATCH_MAX];
    unsigned to_len[DATAGRAM_BATCH_MAX];
    iovec iov[DATAGRAM_BATCH_MAX];
    // Only a leading run of well-formed slots goes in one call; the caller
    // sends the rest one by one (and so logs why one is refused).
    uint32_t run = 0;
    for (; run < count; ++run) {
        datagramSlot &s = slots[run];
        if (s.length > MAX_DATAGRAM_SEND || s.address.family != family_ ||
            !_make_sockaddr(s.address, s.port, to[run], to_len[run]))
            break;
        iov[run] = {s.buffer, s.length};
    }
    if (run == 0)
        return -1;
    mmsghdr msgs[DATAGRAM_BATCH_MAX];
    uint32_t covers[DATAGRAM_BATCH_MAX]; // slots each message carries
    alignas(cmsghdr) uint8_t control[DATAGRAM_BATCH_MAX][CMSG_SPACE(sizeof(uint16_t))];
    int n = -1;
    // The second round rebuilds the messages after a refusal. Slot 0 then goes alone, so the same
    // refusal cannot happen twice.
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint32_t m = 0;
        // i walks the slots and m the messages. Lengths 1200, 1200, 500, 900, 900 to one
        // destination, with segmentation on, become two messages covering 3 and 2 slots.
        for (uint32_t i = 0; i < run; ++m) {
            const uint32_t g = udp_gso_ ? udp_gso_run(slots + i, run - i, gso_refused_) : 1;
            point_mmsg(msgs[m], iov[i], to[i], to_len[i]);
            // The iov entries lie in slot order, so the g entries from iov[i] on form the payload
            // of this one message without copying.
            msgs[m].msg_hdr.msg_iovlen = g;
            if (g > 1) {
                msgs[m].msg_hdr.msg_control = control[m];
                msgs[m].msg_hdr.msg_controllen = sizeof control[m];
                cmsghdr *c = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                // The kernel cuts the payload at this size. It fits 16 bits, because a run of two
                // or more slots stays within UDP_GSO_BYTES_MAX.
                const uint16_t size = uint16_t(slots[i].length);
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            covers[m] = g;
            i += g;
        }
        do {
            n = ::sendmmsg(h.fd(), msgs, m, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        // A run the kernel will not segment (the path's MTU, a device or
        // route that cannot): runs of such datagrams go without it from now.
        if (n < 0 && covers[0] > 1 &&
            (errno == EINVAL || errno == EIO || errno == EMSGSIZE || errno == ENOTSUP)) {
            // This value only goes down, since a run is built only for sizes below it. After a
            // refusal at 1400, datagrams of 1400 bytes or more go singly while 1200-byte ones can
            // still be grouped.
            gso_refused_ = slots[0].length;
            continue;
        }
        break;
    }
    if (n <= 0)
        return -1;
    // sendmmsg counts messages, not datagrams. If it took one of two messages covering 3 and 2
    // slots, 3 slots are marked and returned.
    uint32_t sent = 0;
    for (int k = 0; k < n; ++k)
        sent += covers[k];
    for (uint32_t i = 0; i < sent; ++i)
        slots[i].ok = true;
    return int(sent);
}

socketState communicationBase::_wait_recv_from(ipAddress &address, uint16_t &port, void *buffer,
                                               uint32_t &length, waitTimeout wait,
                                               const stopFlag *outside_stop)
{
    // `outside_stop` lets a caller end this wait without closing the socket. Raising it wakes
    // nobody, so it takes effect when the current poll returns.
    socketState st = _wait_socket(true, wait, -1, outside_stop);
    if (st != socketState::done)
        return st;
    return _recv_data_from(address, port, buffer, length);
}
