// rtnetlink reply parsing: well-formed dumps give the records, and every
// length that runs past its buffer is refused rather than read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <functional>
#include <vector>

#include "netlink.h"

namespace {

// Builds netlink messages byte by byte, as the kernel sends them.
struct msgBuilder {
    std::vector<uint8_t> buf;
    // Offset of the current message's header within buf. An offset and not a pointer, because
    // appending may move the vector's storage.
    size_t start = 0;

    // Leaves nlmsg_len at zero, so the message is not valid until end fills it in. The fixed part
    // is padded so that the first attribute starts on a 4-byte boundary.
    void begin(uint16_t type, uint32_t seq, const void *fixed, size_t n)
    {
        start = buf.size();
        nlmsghdr h{};
        h.nlmsg_type = type;
        h.nlmsg_seq = seq;
        put(&h, sizeof h);
        put(fixed, n);
        align();
    }
    void attr(uint16_t type, const void *data, size_t n)
    {
        rtattr a;
        // RTA_LENGTH counts the 4-byte attribute header but not the padding: 5 bytes of data give
        // rta_len 9, and align then brings the attribute to 12 bytes in the buffer.
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
        a.rta_type = type;
        put(&a, sizeof a);
        put(data, n);
        align();
    }
    // Measures from start, so earlier messages in buf do not count, and includes the last
    // attribute's padding. A route without a destination gives 16 + 12 + 4 * 8 = 60 bytes, one
    // with a destination 68.
    void end()
    {
        uint32_t len = static_cast<uint32_t>(buf.size() - start);
        // The length is the first field of nlmsghdr, so it is written at the header's own offset.
        std::memcpy(buf.data() + start, &len, sizeof len);
    }
    void put(const void *p, size_t n)
    {
        auto b = static_cast<const uint8_t *>(p);
        buf.insert(buf.end(), b, b + n);
    }
    // Pads by the size of the whole buffer. That also aligns within the message, because the
    // message before it ended on a boundary too.
    void align() { buf.resize(NLMSG_ALIGN(buf.size()), 0); }
};

// Returns the address in network byte order, so its bytes go into an attribute as they stand. The
// text must be a valid dotted address.
uint32_t v4(const char *s)
{
    uint32_t a;
    inet_pton(AF_INET, s, &a);
    return a;
}

// A null dst leaves out RTA_DST, which together with dst_len 0 describes a default route. The
// table number goes both into the 8-bit header field and into RTA_TABLE.
void add_route(msgBuilder &b, uint32_t seq, uint8_t table, const char *dst, uint8_t dst_len, const char *gw,
               uint32_t oif, uint32_t metric)
{
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = dst_len;
    rt.rtm_table = table;
    rt.rtm_type = RTN_UNICAST;
    b.begin(RTM_NEWROUTE, seq, &rt, sizeof rt);
    // RTA_TABLE holds 32 bits while table has 8, so it is widened before four bytes are copied
    // from its address.
    uint32_t t = table;
    b.attr(RTA_TABLE, &t, 4);
    if (dst) {
        uint32_t d = v4(dst);
        b.attr(RTA_DST, &d, 4);
    }
    if (gw) {
        uint32_t g = v4(gw);
        b.attr(RTA_GATEWAY, &g, 4);
    }
    b.attr(RTA_OIF, &oif, 4);
    b.attr(RTA_PRIORITY, &metric, 4);
    b.end();
}

struct walkResult {
    netlinkWalk status;
    int code = 0;
    std::vector<netlinkRoute> routes;
    // Messages handed to the callback that gave no route: another type, or a record the parser
    // refused.
    int bad = 0;
};

walkResult walk_routes(const std::vector<uint8_t> &buf, uint32_t seq)
{
    walkResult r;
    r.status = netlink_walk(
        buf.data(), buf.size(), seq,
        [&](uint16_t type, const uint8_t *p, size_t n) {
            // A fresh record for each message, so that no attribute of one route can show up in
            // the next.
            netlinkRoute route;
            if (type == RTM_NEWROUTE && netlink_parse_route(p, n, route))
                r.routes.push_back(route);
            else
                ++r.bad;
        },
        r.code);
    return r;
}

// Three routes and an end marker go in. The walk has to pass over the route with sequence 99 and
// still reach the marker, so two routes come out and the status is done.
TEST(netlinkParse, routeDumpGivesEveryRouteWithItsAttributes)
{
    msgBuilder b;
    add_route(b, 7, RT_TABLE_MAIN, nullptr, 0, "192.0.2.1", 3, 100);
    add_route(b, 7, 100, "10.1.0.0", 16, "10.1.0.1", 4, 0);
    add_route(b, 99, RT_TABLE_MAIN, nullptr, 0, "198.51.100.1", 5, 0); // another request's
    b.begin(NLMSG_DONE, 7, "\0\0\0\0", 4);
    b.end();

    walkResult r = walk_routes(b.buf, 7);
    // Asserted rather than expected, as the checks below index routes[0] and routes[1].
    ASSERT_EQ(r.status, netlinkWalk::done);
    ASSERT_EQ(r.routes.size(), 2u);
    EXPECT_EQ(r.routes[0].table, (uint32_t)RT_TABLE_MAIN);
    EXPECT_FALSE(r.routes[0].has_dst);
    EXPECT_TRUE(r.routes[0].has_gateway);
    uint32_t g;
    std::memcpy(&g, r.routes[0].gateway, 4);
    EXPECT_EQ(g, v4("192.0.2.1"));
    EXPECT_EQ(r.routes[0].oif, 3u);
    EXPECT_EQ(r.routes[0].priority, 100u);
    EXPECT_EQ(r.routes[1].table, 100u);
    EXPECT_EQ(r.routes[1].dst_len, 16);
    EXPECT_TRUE(r.routes[1].has_dst);
}

// Netlink carries errno values negated, so -EEXIST must come out as EEXIST. INT32_MIN has no
// positive counterpart in 32 bits and is reported as EPROTO instead of being negated.
TEST(netlinkParse, errorAndAcknowledgement)
{
    struct {
        int32_t error;
        netlinkWalk status;
        int code;
    } cases[] = {
        {0, netlinkWalk::done, 0},               // acknowledgement
        {-EEXIST, netlinkWalk::error, EEXIST},   // route already there
        {-ESRCH, netlinkWalk::error, ESRCH},     // no such route
        {INT32_MIN, netlinkWalk::error, EPROTO}, // not an errno: no overflow
    };
    for (auto &c : cases) {
        msgBuilder b;
        nlmsgerr e{};
        e.error = c.error;
        b.begin(NLMSG_ERROR, 5, &e, sizeof e);
        b.end();
        walkResult r = walk_routes(b.buf, 5);
        EXPECT_EQ(r.status, c.status) << c.error;
        EXPECT_EQ(r.code, c.code) << c.error;
    }
}

// Each case damages a valid two-route dump; none may be read past its end.
TEST(netlinkParse, lengthsPastTheBufferAreRefused)
{
    msgBuilder good;
    add_route(good, 1, RT_TABLE_MAIN, nullptr, 0, "192.0.2.1", 3, 0);
    add_route(good, 1, RT_TABLE_MAIN, "10.0.0.0", 8, "192.0.2.1", 3, 0);
    // The messages are 60 and 68 bytes, so half of 128 is 64: four bytes into the second message,
    // not its start. Cutting at first + 20 = 84 leaves 24 of its 68 bytes.
    const size_t first = NLMSG_ALIGN(good.buf.size() / 2);

    struct damage {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> apply;
        netlinkWalk status;
    } cases[] = {
        {"message length beyond buffer",
         [](std::vector<uint8_t> &b) {
             uint32_t l = 0xFFFF;
             std::memcpy(b.data(), &l, 4);
         },
         netlinkWalk::malformed},
        {"message length zero (would loop)",
         [](std::vector<uint8_t> &b) {
             uint32_t l = 0;
             std::memcpy(b.data(), &l, 4);
         },
         netlinkWalk::malformed},
        {"message length below header",
         [](std::vector<uint8_t> &b) {
             // A step of 8 would still move forward, but no message can be shorter than its own
             // 16-byte header.
             uint32_t l = 8;
             std::memcpy(b.data(), &l, 4);
         },
         netlinkWalk::malformed},
        {"buffer cut inside second message", [&](std::vector<uint8_t> &b) { b.resize(first + 20); },
         netlinkWalk::malformed},
        {"trailing bytes shorter than a header",
         [](std::vector<uint8_t> &b) {
             // Both routes are whole here; the three leftover bytes alone must make the result
             // malformed.
             b.insert(b.end(), {1, 2, 3});
         },
         netlinkWalk::malformed},
    };
    for (auto &c : cases) {
        // Damage is done to a copy, so one case does not carry over into the next.
        std::vector<uint8_t> buf = good.buf;
        c.apply(buf);
        walkResult r = walk_routes(buf, 1);
        EXPECT_EQ(r.status, c.status) << c.what;
    }

    // Attribute damage: the message walk is fine, the record parse refuses it.
    struct attrDamage {
        const char *what;
        // 16 + 12 = 28, where the RTA_TABLE attribute of the first route begins. Its undamaged
        // length is 8.
        size_t offset; // of the first attribute's length within the message
        uint16_t len;
    } attr_cases[] = {
        {"attribute longer than its message", NLMSG_HDRLEN + sizeof(rtmsg), 200},
        {"attribute length below its header", NLMSG_HDRLEN + sizeof(rtmsg), 2},
    };
    for (auto &c : attr_cases) {
        std::vector<uint8_t> buf = good.buf;
        std::memcpy(buf.data() + c.offset, &c.len, 2);
        walkResult r = walk_routes(buf, 1);
        // The message lengths are intact, so the walk goes on after the refused first record and
        // the second route still arrives.
        EXPECT_EQ(r.routes.size(), 1u) << c.what;
        EXPECT_EQ(r.bad, 1) << c.what;
    }
}

TEST(netlinkParse, shortAddressAttributesAreRefused)
{
    // A gateway attribute of 2 bytes on an IPv4 route must not be read as 4.
    msgBuilder b;
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    b.begin(RTM_NEWROUTE, 1, &rt, sizeof rt);
    // rta_len is 6 and two zero bytes of padding follow. Four bytes could therefore be read
    // without leaving the buffer, and only a check of the attribute's length can refuse it.
    b.attr(RTA_GATEWAY, "\xc0\x00", 2);
    b.end();
    netlinkRoute r;
    // The parser takes what follows the 16-byte netlink header, the same payload that walk_routes
    // passes on from the walk.
    EXPECT_FALSE(netlink_parse_route(b.buf.data() + NLMSG_HDRLEN, b.buf.size() - NLMSG_HDRLEN, r));
    EXPECT_FALSE(netlink_parse_route(b.buf.data() + NLMSG_HDRLEN, 5, r)); // shorter than rtmsg
}

TEST(netlinkParse, neighbourAddressAndLink)
{
    msgBuilder b;
    ndmsg nd{};
    nd.ndm_family = AF_INET;
    nd.ndm_ifindex = 4;
    nd.ndm_state = NUD_PERMANENT;
    b.begin(RTM_NEWNEIGH, 1, &nd, sizeof nd);
    uint32_t dst = v4("192.0.2.1");
    b.attr(NDA_DST, &dst, 4);
    // The length is given explicitly because the address contains zero bytes. The last byte, 1,
    // shows that the copy did not stop at the first of them.
    b.attr(NDA_LLADDR, "\x02\x00\x00\x00\x00\x01", 6);
    b.end();
    netlinkNeigh n;
    ASSERT_TRUE(netlink_parse_neigh(b.buf.data() + NLMSG_HDRLEN, b.buf.size() - NLMSG_HDRLEN, n));
    EXPECT_EQ(n.ifindex, 4u);
    EXPECT_EQ(n.lladdr_len, 6);
    EXPECT_EQ(n.lladdr[5], 1);

    msgBuilder a;
    ifaddrmsg ia{};
    ia.ifa_family = AF_INET;
    ia.ifa_prefixlen = 32;
    ia.ifa_index = 9;
    a.begin(RTM_NEWADDR, 1, &ia, sizeof ia);
    // On a point-to-point link IFA_LOCAL is the interface's own address and IFA_ADDRESS the
    // peer's. Two different values make a mix-up of the fields visible.
    uint32_t local = v4("10.8.3.17"), peer = v4("10.8.3.1");
    a.attr(IFA_ADDRESS, &peer, 4);
    a.attr(IFA_LOCAL, &local, 4);
    a.end();
    netlinkAddr addr;
    ASSERT_TRUE(netlink_parse_addr(a.buf.data() + NLMSG_HDRLEN, a.buf.size() - NLMSG_HDRLEN, addr));
    EXPECT_EQ(addr.ifindex, 9u);
    EXPECT_TRUE(addr.has_local && addr.has_address);
    EXPECT_EQ(std::memcmp(addr.local, &local, 4), 0);
    EXPECT_EQ(std::memcmp(addr.address, &peer, 4), 0);

    // A link name without its terminating NUL stays within its attribute.
    msgBuilder l;
    ifinfomsg ii{};
    ii.ifi_index = 9;
    ii.ifi_flags = IFF_UP | IFF_NOARP;
    l.begin(RTM_NEWLINK, 1, &ii, sizeof ii);
    l.attr(IFLA_IFNAME, "utun0", 5);
    uint32_t mtu = 1400;
    l.attr(IFLA_MTU, &mtu, 4);
    l.end();
    netlinkLink link;
    ASSERT_TRUE(netlink_parse_link(l.buf.data() + NLMSG_HDRLEN, l.buf.size() - NLMSG_HDRLEN, link));
    EXPECT_EQ(link.name, "utun0");
    EXPECT_EQ(link.mtu, 1400u);
    EXPECT_EQ(link.flags, (uint32_t)(IFF_UP | IFF_NOARP));
}

} // namespace

// A batch's answers: each change of the batch gets its own, told apart by
// the sequence numbers; answers of other requests are not taken for them.
TEST(netlinkParse, batchAnswersGoToTheirChanges)
{
    auto answer = [](msgBuilder &b, uint32_t seq, int32_t error) {
        nlmsgerr e{};
        e.error = error;
        b.begin(NLMSG_ERROR, seq, &e, sizeof e);
        b.end();
    };
    // A change's index is its sequence number less FIRST: 100 to 102 map to 0 to 2, while 99 and
    // 103 fall just outside on either side.
    constexpr uint32_t FIRST = 100;
    struct c {
        const char *name;
        std::vector<std::pair<uint32_t, int32_t>> answers; // (seq, error) in the datagram
        int cut;                                           // bytes taken off its end
        bool whole;
        std::vector<int> errors; // -1: unanswered
    };
    const std::vector<c> cases = {
        {"every change acknowledged", {{100, 0}, {101, 0}, {102, 0}}, 0, true, {0, 0, 0}},
        {"one refused, the others taken", {{100, 0}, {101, -EEXIST}, {102, 0}}, 0, true, {0, EEXIST, 0}},
        {"answers out of order", {{102, -ESRCH}, {100, 0}}, 0, true, {0, -1, ESRCH}},
        {"another request's answers are not these",
         {{99, -EEXIST}, {103, -EEXIST}, {101, 0}},
         0,
         true,
         {-1, 0, -1}},
        {"a cut answer is refused", {{100, 0}}, 2, false, {-1, -1, -1}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        msgBuilder b;
        for (const auto &a : k.answers)
            answer(b, a.first, a.second);
        // An answer takes 16 + 20 = 36 bytes. Taking off 2 leaves 34 while its header still says
        // 36, so the whole answer has to be refused.
        b.buf.resize(b.buf.size() - k.cut);
        int errors[3] = {};
        // Kept apart from errors, since an error of 0 means acknowledged and not unanswered.
        bool answered[3] = {};
        EXPECT_EQ(netlink_batch_answers(b.buf.data(), b.buf.size(), FIRST, 3, errors, answered), k.whole);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(answered[i] ? errors[i] : -1, k.errors[i]) << i;
    }
}
