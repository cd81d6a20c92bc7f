/*
 * Builds rtnetlink requests, sends them to the kernel and turns the answers into plain records or
 * errno values. A single request goes from nlRequest through run() to nlSocket::transact, which
 * passes each reply datagram to netlink_walk; the dumps hand it a callback that parses the
 * matching messages. Batched route changes use the same message builder, but many travel in one
 * datagram and their answers are sorted by netlink_batch_answers. Calls share nothing but the
 * atomic counter next_seq, whose numbers tie answers to requests. On an nlSocket, open() must
 * succeed before transact() or batch() is used.
 */
#include "netlink.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/uniqueFd.h"

namespace {

// Fixed header sizes as the kernel lays them out.
constexpr size_t NL_HDR = NLMSG_HDRLEN;    // 16
constexpr size_t RTA_HDR = RTA_LENGTH(0);  // 4
constexpr size_t REPLY_BUFFER = 64 * 1024; // larger than any dump datagram
// Bounds each wait for a datagram, not the whole exchange: a long dump may take more than five
// seconds in total as long as its parts keep coming.
constexpr int REPLY_TIMEOUT_SECONDS = 5;
// One answer of a batch: an acknowledgement, or an error with the request's
// header only (NETLINK_CAP_ACK); room to spare for attributes after it.
constexpr size_t ANSWER_BUFFER = 1024;

// Sequence numbers of every request of the process: a socket's answers are
// told apart by them.
std::atomic<uint32_t> next_seq{1};

// Walks a run of attributes; false when one runs past the end.
template <typename F>
bool walk_attrs(const uint8_t *p, size_t len, F &&fn)
{
    size_t off = 0;
    // off never passes len, so the unsigned difference cannot wrap; both branches of the step
    // below keep it that way.
    while (len - off >= RTA_HDR) {
        struct rtattr a;
        std::memcpy(&a, p + off, sizeof a);
        if (a.rta_len < RTA_HDR || a.rta_len > len - off)
            return false;
        // The mask strips the nested and byte-order flag bits, so the callbacks can compare the
        // bare type. A callback that returns false ends the walk and fails the whole message.
        if (!fn(static_cast<uint16_t>(a.rta_type & NLA_TYPE_MASK), p + off + RTA_HDR,
                static_cast<size_t>(a.rta_len - RTA_HDR)))
            return false;
        size_t step = RTA_ALIGN(a.rta_len);
        // The last attribute may come without its padding: with rta_len 6 and 6 bytes left, the
        // aligned step of 8 is cut to 6 and the walk ends exactly at len instead of past it.
        off += step < len - off ? step : len - off;
    }
    // One to three stray bytes, too few for an attribute header, make the run malformed.
    return off == len;
}

// Copies the first 4 or 16 bytes of an address attribute and marks the address as present. A
// shorter attribute fails the parse and surplus bytes are ignored; out needs room for 16 bytes.
bool copy_addr(uint8_t family, const uint8_t *data, size_t dlen, uint8_t *out, bool &has)
{
    size_t alen = netlink_addr_len(family);
    if (alen == 0)
        return true; // families we do not read addresses of
    if (dlen < alen)
        return false;
    std::memcpy(out, data, alen);
    has = true;
    return true;
}

bool read_u32(const uint8_t *data, size_t dlen, uint32_t &out)
{
    if (dlen < sizeof out)
        return false;
    std::memcpy(&out, data, sizeof out);
    return true;
}

// Owns one NETLINK_ROUTE socket for one request.
class nlSocket {
public:
    int open()
    {
        fd_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        if (!fd_)
            return errno;
        // nl_pid stays 0, so the kernel picks a unique port ID at bind and several of these
        // sockets can be open in the process at once.
        struct sockaddr_nl local {};
        local.nl_family = AF_NETLINK;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) < 0)
            return errno;
        struct timeval tv {
            REPLY_TIMEOUT_SECONDS, 0
        };
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // An error answers with the request's header only, not the whole
        // request: a batch's answers stay small.
        int one = 1;
        ::setsockopt(fd_.get(), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
        return 0;
    }

    // Sends one request and reads replies until its end (DONE or the
    // acknowledgement). Returns 0 or an errno.
    int transact(std::vector<uint8_t> &req, const std::function<void(uint16_t, const uint8_t *, size_t)> &fn)
    {
        // The length and sequence number are patched into the finished message here, so req must
        // already begin with a complete nlmsghdr. Whatever the builder left in these two fields is
        // overwritten.
        uint32_t seq = next_seq.fetch_add(1);
        struct nlmsghdr h;
        std::memcpy(&h, req.data(), sizeof h);
        h.nlmsg_len = static_cast<uint32_t>(req.size());
        h.nlmsg_seq = seq;
        std::memcpy(req.data(), &h, sizeof h);

        if (int rc = send_datagram(req); rc != 0)
            return rc;

        std::vector<uint8_t> buf(REPLY_BUFFER);
        for (;;) {
            // Address and message header are made anew for each receive, because recvmsg
            // overwrites the name length and the flags.
            struct sockaddr_nl from {};
            struct iovec iov {
                buf.data(), buf.size()
            };
            struct msghdr mh {};
            mh.msg_name = &from;
            mh.msg_namelen = sizeof from;
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            ssize_t got = ::recvmsg(fd_.get(), &mh, 0);
            if (got < 0) {
                // An interrupted wait starts over with the full timeout; a timeout itself arrives
                // as EAGAIN and is returned to the caller.
                if (errno == EINTR)
                    continue;
                return errno;
            }
            if (mh.msg_flags & MSG_TRUNC)
                return EMSGSIZE;
            if (from.nl_pid != 0)
                continue; // only the kernel answers requests
            int code = 0;
            switch (netlink_walk(buf.data(), static_cast<size_t>(got), seq, fn, code)) {
            case netlinkWalk::more:
                // Leaves only the switch, so the loop reads the next datagram: a dump usually
                // spans several before its NLMSG_DONE.
                break;
            case netlinkWalk::done:
                return 0;
            case netlinkWalk::error:
                return code;
            case netlinkWalk::malformed:
                return EBADMSG;
            }
        }
    }

    // Sends count route changes in one datagram, each with its own sequence
    // number and acknowledgement, and reads the answers (several to a
    // system call) until each change has one or the socket fails.
    void batch(netlinkRouteChange *changes, size_t count)
    {
        // These arrays have a fixed size, so count must not exceed NETLINK_ROUTE_BATCH;
        // netlink_route_changes cuts its list accordingly.
        std::array<int, NETLINK_ROUTE_BATCH> errors{};
        std::array<bool, NETLINK_ROUTE_BATCH> answered{};
        // Takes the whole run of numbers in one atomic step, so no other thread's request can fall
        // inside it and change i is known by first + i.
        const uint32_t first = next_seq.fetch_add(static_cast<uint32_t>(count));
        std::vector<uint8_t> datagram;
        size_t waiting = 0;
        for (size_t i = 0; i < count; ++i) {
            std::vector<uint8_t> msg;
            int rc = route_message(changes[i], first + static_cast<uint32_t>(i), msg);
            if (rc != 0) {
                // A change that cannot be encoded is settled here and not sent. Its sequence
                // number stays unused, and the loop below must not wait for it.
                errors[i] = rc;
                answered[i] = true;
                continue;
            }
            datagram.insert(datagram.end(), msg.begin(), msg.end());
            ++waiting;
        }
        int failure = waiting == 0 ? 0 : send_datagram(datagram);
        std::vector<uint8_t> space(count * ANSWER_BUFFER);
        std::array<struct mmsghdr, NETLINK_ROUTE_BATCH> heads{};
        std::array<struct iovec, NETLINK_ROUTE_BATCH> iovs{};
        std::array<struct sockaddr_nl, NETLINK_ROUTE_BATCH> froms{};
        while (failure == 0 && waiting > 0) {
            // Offers one slot per outstanding answer and rebuilds each header, since the previous
            // call wrote lengths and flags into them. With 64 sent and 40 answered, the next round
            // offers 24 slots.
            for (size_t i = 0; i < waiting; ++i) {
                iovs[i] = {space.data() + i * ANSWER_BUFFER, ANSWER_BUFFER};
                heads[i] = {};
                heads[i].msg_hdr.msg_name = &froms[i];
                heads[i].msg_hdr.msg_namelen = sizeof froms[i];
                heads[i].msg_hdr.msg_iov = &iovs[i];
                heads[i].msg_hdr.msg_iovlen = 1;
            }
            // MSG_WAITFORONE blocks for the first datagram only, then takes whatever else is
            // already queued. The socket's receive timeout therefore limits the wait for that
            // first one.
            int got =
                ::recvmmsg(fd_.get(), heads.data(), static_cast<unsigned>(waiting), MSG_WAITFORONE, nullptr);
            if (got < 0) {
                if (errno != EINTR)
                    failure = errno; // ENOBUFS: answers lost; EAGAIN: none came in time
                continue;
            }
            for (int k = 0; k < got && failure == 0; ++k) {
                if (froms[k].nl_pid != 0)
                    continue;
                const bool whole = (heads[k].msg_hdr.msg_flags & MSG_TRUNC) == 0;
                if (!whole ||
                    !netlink_batch_answers(static_cast<const uint8_t *>(iovs[k].iov_base), heads[k].msg_len,
                                           first, count, errors.data(), answered.data()))
                    failure = whole ? EBADMSG : EMSGSIZE;
            }
            // Counted afresh from the flags instead of subtracting got: a datagram may hold
            // several answers, a repeated answer or none of this batch's, and none of these may
            // skew the number still expected.
            waiting = static_cast<size_t>(std::count(answered.begin(), answered.begin() + count, false));
        }
        // Answers recorded before a failure keep their own result; the rest get the socket's
        // errno. For those the outcome is unknown: the kernel may have applied the change although
        // its answer was lost.
        for (size_t i = 0; i < count; ++i)
            changes[i].error = answered[i] ? errors[i] : failure;
    }

private:
    // Sends one datagram to the kernel whole. Returns 0 or an errno (EIO
    // when only part of it went).
    int send_datagram(const std::vector<uint8_t> &datagram)
    {
        struct sockaddr_nl kernel {};
        kernel.nl_family = AF_NETLINK;
        ssize_t n = ::sendto(fd_.get(), datagram.data(), datagram.size(), 0,
                             reinterpret_cast<sockaddr *>(&kernel), sizeof kernel);
        if (n < 0)
            return errno;
        return static_cast<size_t>(n) == datagram.size() ? 0 : EIO;
    }

    // Only declared here, because its body needs route_request_bytes, which is defined further
    // down.
    static int route_message(const netlinkRouteChange &c, uint32_t seq, std::vector<uint8_t> &out);

    uniqueFd fd_;
};

// Builds one request message: header, fixed part, attributes.
class nlRequest {
public:
    // Leaves the length and sequence number at 0, as the size is not known until the last
    // attribute is added. Whoever sends the bytes must have both filled in first.
    nlRequest(uint16_t type, uint16_t flags, const void *fixed, size_t fixed_len)
    {
        struct nlmsghdr h {};
        h.nlmsg_type = type;
        h.nlmsg_flags = flags;
        append(&h, sizeof h);
        append(fixed, fixed_len);
        pad();
    }

    void attr(uint16_t type, const void *data, size_t len)
    {
        struct rtattr a;
        // rta_len counts the header and the data but not the padding: a 4-byte value gives 8, an
        // IPv6 address 20. The field has 16 bits, which limits how long the data may be.
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        a.rta_type = type;
        append(&a, sizeof a);
        append(data, len);
        pad();
    }

    void attr_u32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }

    std::vector<uint8_t> &bytes() { return buf_; }

private:
    void append(const void *p, size_t n)
    {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        buf_.insert(buf_.end(), b, b + n);
    }
    // Messages and attributes share the same 4-byte alignment, so one padding rule serves both and
    // each append starts on a boundary.
    void pad() { buf_.resize(NLMSG_ALIGN(buf_.size()), 0); }

    std::vector<uint8_t> buf_;
};

// Each request gets a new socket, so late replies to an earlier request that failed or timed out
// cannot turn up in this one.
int run(nlRequest &req, const std::function<void(uint16_t, const uint8_t *, size_t)> &fn)
{
    nlSocket s;
    int rc = s.open();
    if (rc != 0)
        return rc;
    return s.transact(req.bytes(), fn);
}

void ignore(uint16_t, const uint8_t *, size_t) {}

// The errno an error message carries (negative on the wire); a value that
// names no errno becomes EPROTO.
int error_code(int32_t err)
{
    // Accepts the kernel's errno range, -4095 to -1, so -17 becomes 17 (EEXIST). The lower bound
    // also keeps the smallest int32_t, which has no positive counterpart, from being negated.
    if (err < 0 && err > -4096)
        return -err;
    if (err > 0 && err < 4096)
        return err;
    return EPROTO;
}

} // namespace

size_t netlink_addr_len(uint8_t family)
{
    if (family == AF_INET)
        return 4;
    if (family == AF_INET6)
        return 16;
    return 0;
}

netlinkWalk netlink_walk(const uint8_t *buf, size_t len, uint32_t seq,
                         const std::function<void(uint16_t, const uint8_t *, size_t)> &fn, int &code)
{
    size_t off = 0;
    while (len - off >= NL_HDR) {
        struct nlmsghdr h;
        std::memcpy(&h, buf + off, sizeof h);
        if (h.nlmsg_len < NL_HDR || h.nlmsg_len > len - off)
            return netlinkWalk::malformed;
        const uint8_t *payload = buf + off + NL_HDR;
        size_t plen = h.nlmsg_len - NL_HDR;
        // Messages with another sequence number are skipped, but their lengths are still checked,
        // as the walk needs them to find the next message.
        if (h.nlmsg_seq == seq) {
            if (h.nlmsg_type == NLMSG_DONE) {
                // A dump that fails midway reports it in the payload of NLMSG_DONE as a negative
                // errno. A payload too short to hold one counts as success.
                int32_t err = 0;
                if (plen >= sizeof err)
                    std::memcpy(&err, payload, sizeof err);
                if (err < 0) {
                    code = error_code(err);
                    return netlinkWalk::error;
                }
                return netlinkWalk::done;
            }
            if (h.nlmsg_type == NLMSG_ERROR) {
                int32_t err;
                if (plen < sizeof err)
                    return netlinkWalk::malformed;
                std::memcpy(&err, payload, sizeof err);
                if (err == 0)
                    return netlinkWalk::done; // acknowledgement
                code = error_code(err);
                return netlinkWalk::error;
            }
            // Types below NLMSG_MIN_TYPE (16) are netlink's own control messages and carry no
            // record for the callback.
            if (h.nlmsg_type != NLMSG_NOOP && h.nlmsg_type >= NLMSG_MIN_TYPE)
                fn(h.nlmsg_type, payload, plen);
        }
        size_t step = NLMSG_ALIGN(h.nlmsg_len);
        // Same cut as in walk_attrs: the final message may lack its padding without the walk
        // running past len.
        off += step < len - off ? step : len - off;
    }
    return off == len ? netlinkWalk::more : netlinkWalk::malformed;
}

bool netlink_parse_route(const uint8_t *payload, size_t len, netlinkRoute &out)
{
    struct rtmsg rt;
    if (len < sizeof rt)
        return false;
    std::memcpy(&rt, payload, sizeof rt);
    // Clears what an earlier parse left in the record. After a false return it may be partly
    // filled and must not be used.
    out = netlinkRoute{};
    out.family = rt.rtm_family;
    out.dst_len = rt.rtm_dst_len;
    out.protocol = rt.rtm_protocol;
    out.scope = rt.rtm_scope;
    out.type = rt.rtm_type;
    // The header field has eight bits and cannot hold a table number of 256 or more; RTA_TABLE,
    // when it follows, replaces this value.
    out.table = rt.rtm_table;
    out.flags = rt.rtm_flags;
    size_t skip = NLMSG_ALIGN(sizeof rt);
    if (skip > len)
        return false;
    return walk_attrs(payload + skip, len - skip, [&](uint16_t type, const uint8_t *d, size_t n) {
        switch (type) {
        case RTA_DST:
            return copy_addr(out.family, d, n, out.dst, out.has_dst);
        case RTA_GATEWAY:
            return copy_addr(out.family, d, n, out.gateway, out.has_gateway);
        case RTA_PREFSRC:
            return copy_addr(out.family, d, n, out.prefsrc, out.has_prefsrc);
        case RTA_OIF:
            return read_u32(d, n, out.oif);
        case RTA_PRIORITY:
            return read_u32(d, n, out.priority);
        case RTA_TABLE:
            return read_u32(d, n, out.table);
        // Unlisted attributes are accepted unread. A multipath route, whose hops come inside
        // RTA_MULTIPATH, thus keeps oif 0 and has_gateway false.
        default:
            return true;
        }
    });
}

bool netlink_parse_neigh(const uint8_t *payload, size_t len, netlinkNeigh &out)
{
    struct ndmsg nd;
    if (len < sizeof nd)
        return false;
    std::memcpy(&nd, payload, sizeof nd);
    out = netlinkNeigh{};
    out.family = nd.ndm_family;
    out.ifindex = static_cast<uint32_t>(nd.ndm_ifindex);
    out.state = nd.ndm_state;
    size_t skip = NLMSG_ALIGN(sizeof nd);
    if (skip > len)
        return false;
    return walk_attrs(payload + skip, len - skip, [&](uint16_t type, const uint8_t *d, size_t n) {
        switch (type) {
        case NDA_DST:
            return copy_addr(out.family, d, n, out.dst, out.has_dst);
        case NDA_LLADDR:
            // A link address longer than the 32-byte field fails the parse instead of being cut;
            // an Ethernet address takes 6. The bound also makes the length fit its uint8_t.
            if (n > sizeof out.lladdr)
                return false;
            std::memcpy(out.lladdr, d, n);
            out.lladdr_len = static_cast<uint8_t>(n);
            return true;
        default:
            return true;
        }
    });
}

bool netlink_parse_addr(const uint8_t *payload, size_t len, netlinkAddr &out)
{
    struct ifaddrmsg ia;
    if (len < sizeof ia)
        return false;
    std::memcpy(&ia, payload, sizeof ia);
    out = netlinkAddr{};
    out.family = ia.ifa_family;
    out.prefixlen = ia.ifa_prefixlen;
    out.ifindex = ia.ifa_index;
    size_t skip = NLMSG_ALIGN(sizeof ia);
    if (skip > len)
        return false;
    return walk_attrs(payload + skip, len - skip, [&](uint16_t type, const uint8_t *d, size_t n) {
        switch (type) {
        // The kernel may send IFA_ADDRESS alone, as is common for IPv6. local then stays zero, and
        // has_local tells this apart from a real address.
        case IFA_LOCAL:
            return copy_addr(out.family, d, n, out.local, out.has_local);
        case IFA_ADDRESS:
            return copy_addr(out.family, d, n, out.address, out.has_address);
        default:
            return true;
        }
    });
}

bool netlink_parse_link(const uint8_t *payload, size_t len, netlinkLink &out)
{
    struct ifinfomsg ii;
    if (len < sizeof ii)
        return false;
    std::memcpy(&ii, payload, sizeof ii);
    out = netlinkLink{};
    out.ifindex = static_cast<uint32_t>(ii.ifi_index);
    out.flags = ii.ifi_flags;
    size_t skip = NLMSG_ALIGN(sizeof ii);
    if (skip > len)
        return false;
    return walk_attrs(payload + skip, len - skip, [&](uint16_t type, const uint8_t *d, size_t n) {
        switch (type) {
        case IFLA_IFNAME:
            // The name normally ends in a NUL, which is left out; without one, strnlen stops at
            // the end of the attribute.
            out.name.assign(reinterpret_cast<const char *>(d), strnlen(reinterpret_cast<const char *>(d), n));
            return true;
        case IFLA_MTU:
            return read_u32(d, n, out.mtu);
        default:
            return true;
        }
    });
}

// ---- dumps ----

namespace {

// Collects every message of reply_type as one record. A record that fails to parse makes the
// result false, but reading goes on to the end of the dump, so out can hold the good records even
// then.
template <typename Rec>
bool dump(uint16_t type, uint16_t reply_type, const void *fixed, size_t fixed_len,
          bool (*parse)(const uint8_t *, size_t, Rec &), std::vector<Rec> &out)
{
    out.clear();
    // No NLM_F_ACK is needed: a dump is closed by its own NLMSG_DONE, which ends transact.
    nlRequest req(type, NLM_F_REQUEST | NLM_F_DUMP, fixed, fixed_len);
    bool ok = true;
    int rc = run(req, [&](uint16_t t, const uint8_t *p, size_t n) {
        if (t != reply_type)
            return;
        Rec r;
        if (parse(p, n, r))
            out.push_back(r);
        else
            ok = false;
    });
    return rc == 0 && ok;
}

} // namespace

bool netlink_dump_routes(uint8_t family, std::vector<netlinkRoute> &out)
{
    struct rtmsg rt {};
    rt.rtm_family = family;
    return dump(RTM_GETROUTE, RTM_NEWROUTE, &rt, sizeof rt, netlink_parse_route, out);
}

bool netlink_dump_neighbours(uint8_t family, std::vector<netlinkNeigh> &out)
{
    struct ndmsg nd {};
    nd.ndm_family = family;
    return dump(RTM_GETNEIGH, RTM_NEWNEIGH, &nd, sizeof nd, netlink_parse_neigh, out);
}

bool netlink_dump_addrs(uint8_t family, std::vector<netlinkAddr> &out)
{
    struct ifaddrmsg ia {};
    ia.ifa_family = family;
    return dump(RTM_GETADDR, RTM_NEWADDR, &ia, sizeof ia, netlink_parse_addr, out);
}

bool netlink_get_link(uint32_t ifindex, netlinkLink &out)
{
    struct ifinfomsg ii {};
    ii.ifi_family = AF_UNSPEC;
    ii.ifi_index = static_cast<int>(ifindex);
    // A request for one link is answered by a single message without NLMSG_DONE. The
    // acknowledgement asked for here follows it and ends transact, which would otherwise wait
    // until its timeout.
    nlRequest req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, &ii, sizeof ii);
    bool found = false, ok = true;
    int rc = run(req, [&](uint16_t t, const uint8_t *p, size_t n) {
        if (t != RTM_NEWLINK)
            return;
        netlinkLink l;
        if (!netlink_parse_link(p, n, l))
            ok = false;
        else if (l.ifindex == ifindex) {
            out = l;
            found = true;
        }
    });
    return rc == 0 && ok && found;
}

// ---- changes ----

namespace {

// The request of one route change, its header's length set (the sequence
// number is the sender's). exact: a remove that states the route's protocol
// and type, so that the kernel never takes a route of another origin in its
// place.
int route_request_bytes(bool remove, bool exact, const netlinkRoute &r, std::vector<uint8_t> &out)
{
    size_t alen = netlink_addr_len(r.family);
    if (alen == 0)
        return EAFNOSUPPORT;
    // An unknown protocol would read as "any" to the kernel.
    if (remove && exact && r.protocol == RTPROT_UNSPEC)
        return EINVAL;
    struct rtmsg rt {};
    rt.rtm_family = r.family;
    rt.rtm_dst_len = r.dst_len;
    // Table 254 fits the header byte; table 1000 does not, so the byte says unspecified and the
    // RTA_TABLE attribute below carries the number.
    rt.rtm_table = r.table < 256 ? static_cast<uint8_t>(r.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
    // A plain delete matches a route of any origin, scope and type; an add
    // states its own, and so does an exact delete (its scope stays open).
    bool any = remove && !exact;
    rt.rtm_protocol = any ? static_cast<uint8_t>(RTPROT_UNSPEC) : r.protocol;
    // In a delete, RT_SCOPE_NOWHERE stands for any scope. Zero would not do, as it is
    // RT_SCOPE_UNIVERSE, a real scope that would restrict the match.
    rt.rtm_scope = remove ? static_cast<uint8_t>(RT_SCOPE_NOWHERE) : r.scope;
    rt.rtm_type = any ? static_cast<uint8_t>(RTN_UNSPEC) : r.type;
    uint16_t flags = NLM_F_REQUEST | NLM_F_ACK;
    // Set for an add only: in a delete request the bit of NLM_F_EXCL has another meaning, bulk
    // deletion.
    if (!remove)
        flags |= NLM_F_CREATE | NLM_F_EXCL;
    nlRequest req(remove ? RTM_DELROUTE : RTM_NEWROUTE, flags, &rt, sizeof rt);
    if (r.table >= 256)
        req.attr_u32(RTA_TABLE, r.table);
    if (r.dst_len > 0 || r.has_dst)
        req.attr(RTA_DST, r.dst, alen);
    if (r.has_gateway)
        req.attr(RTA_GATEWAY, r.gateway, alen);
    if (r.has_prefsrc)
        req.attr(RTA_PREFSRC, r.prefsrc, alen);
    // Zero means absent in the record, here and for the priority below. A delete without these
    // attributes does not restrict the match by interface or metric.
    if (r.oif != 0)
        req.attr_u32(RTA_OIF, r.oif);
    if (r.priority != 0)
        req.attr_u32(RTA_PRIORITY, r.priority);
    out = std::move(req.bytes());
    // The batch path does not go through transact, so the length must be right already: the kernel
    // uses it to find the next message in the datagram. It includes the padding, so messages can
    // be joined end to end.
    struct nlmsghdr h;
    std::memcpy(&h, out.data(), sizeof h);
    h.nlmsg_len = static_cast<uint32_t>(out.size());
    std::memcpy(out.data(), &h, sizeof h);
    return 0;
}

int route_request(bool remove, bool exact, const netlinkRoute &r)
{
    std::vector<uint8_t> bytes;
    int rc = route_request_bytes(remove, exact, r, bytes);
    if (rc != 0)
        return rc;
    nlSocket s;
    rc = s.open();
    return rc != 0 ? rc : s.transact(bytes, ignore);
}

int nlSocket::route_message(const netlinkRouteChange &c, uint32_t seq, std::vector<uint8_t> &out)
{
    // On failure out is left untouched, and batch() skips it.
    int rc = route_request_bytes(c.remove, c.exact, c.route, out);
    if (rc == 0) {
        struct nlmsghdr h;
        std::memcpy(&h, out.data(), sizeof h);
        h.nlmsg_seq = seq;
        std::memcpy(out.data(), &h, sizeof h);
    }
    return rc;
}

} // namespace

int netlink_route_change(bool remove, const netlinkRoute &r)
{
    return route_request(remove, false, r);
}

int netlink_route_remove_exact(const netlinkRoute &r)
{
    return route_request(true, true, r);
}

size_t netlink_route_changes(std::vector<netlinkRouteChange> &changes)
{
    if (changes.empty())
        return 0;
    // One socket serves all batches. An answer that arrives late from an earlier batch has a
    // number outside the current range and is skipped by netlink_batch_answers.
    nlSocket s;
    int rc = s.open();
    if (rc != 0) {
        for (netlinkRouteChange &c : changes)
            c.error = rc;
        return 0;
    }
    size_t datagrams = 0;
    // 150 changes go as batches of 64, 64 and 22. A failed batch does not stop the following ones.
    for (size_t at = 0; at < changes.size(); at += NETLINK_ROUTE_BATCH, ++datagrams)
        s.batch(&changes[at], std::min(NETLINK_ROUTE_BATCH, changes.size() - at));
    return datagrams;
}

bool netlink_batch_answers(const uint8_t *buf, size_t len, uint32_t first_seq, size_t count, int *errors,
                           bool *answered)
{
    size_t off = 0;
    while (len - off >= NL_HDR) {
        struct nlmsghdr h;
        std::memcpy(&h, buf + off, sizeof h);
        if (h.nlmsg_len < NL_HDR || h.nlmsg_len > len - off)
            return false;
        // The unsigned difference also holds when the counter wraps within a batch: with first_seq
        // 4294967294, sequence number 1 gives index 3. With first_seq 100, number 99 gives
        // 4294967295 and is skipped.
        const uint32_t index = h.nlmsg_seq - first_seq; // wraps past count when below first_seq
        if (h.nlmsg_type == NLMSG_ERROR && index < count) {
            int32_t err;
            if (h.nlmsg_len - NL_HDR < sizeof err)
                return false;
            std::memcpy(&err, buf + off + NL_HDR, sizeof err);
            errors[index] = err == 0 ? 0 : error_code(err);
            answered[index] = true;
        }
        size_t step = NLMSG_ALIGN(h.nlmsg_len);
        off += step < len - off ? step : len - off;
    }
    return off == len;
}

int netlink_addr_change(bool remove, uint32_t ifindex, uint8_t family, const uint8_t *local,
                        const uint8_t *peer, uint8_t prefixlen)
{
    size_t alen = netlink_addr_len(family);
    // A missing local address gets the same error as an unknown family. Otherwise local, and peer
    // when given, must point to 4 or 16 bytes according to the family.
    if (alen == 0 || local == nullptr)
        return EAFNOSUPPORT;
    struct ifaddrmsg ia {};
    ia.ifa_family = family;
    ia.ifa_prefixlen = prefixlen;
    ia.ifa_index = ifindex;
    uint16_t flags = NLM_F_REQUEST | NLM_F_ACK;
    if (!remove)
        flags |= NLM_F_CREATE | NLM_F_EXCL;
    nlRequest req(remove ? RTM_DELADDR : RTM_NEWADDR, flags, &ia, sizeof ia);
    req.attr(IFA_LOCAL, local, alen);
    // Without a peer both attributes carry the own address, the usual form for an interface that
    // is not point-to-point.
    req.attr(IFA_ADDRESS, peer != nullptr ? peer : local, alen);
    return run(req, ignore);
}

int netlink_link_change(uint32_t ifindex, bool up, uint32_t mtu, uint32_t txqlen)
{
    struct ifinfomsg ii {};
    ii.ifi_family = AF_UNSPEC;
    ii.ifi_index = static_cast<int>(ifindex);
    // With up false, flags and change mask both stay 0, which leaves the link's state alone: this
    // function cannot take a link down.
    if (up) {
        // Only IFF_UP is named in the change mask: every other flag stays.
        ii.ifi_flags = IFF_UP;
        ii.ifi_change = IFF_UP;
    }
    // Without NLM_F_CREATE the request only alters an existing link; an index that names none is
    // answered with an error.
    nlRequest req(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, &ii, sizeof ii);
    if (mtu != 0)
        req.attr_u32(IFLA_MTU, mtu);
    if (txqlen != 0)
        req.attr_u32(IFLA_TXQLEN, txqlen);
    return run(req, ignore);
}
