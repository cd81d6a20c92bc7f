#pragma once
// A small rtnetlink helper: route, address, neighbour and link requests and
// dumps on a NETLINK_ROUTE socket. Every reply is parsed with bounds checks
// over (pointer, length); the parsing functions take no socket, so tests and
// the fuzz harness feed them bytes directly.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---- parsed records ----

struct netlinkRoute {
    uint8_t family = 0; // AF_INET / AF_INET6
    uint8_t dst_len = 0;
    uint8_t protocol = 0; // RTPROT_*
    uint8_t scope = 0;    // RT_SCOPE_*
    uint8_t type = 0;     // RTN_*
    uint32_t table = 0;   // RTA_TABLE when present, else rtm_table
    bool has_dst = false;
    bool has_gateway = false;
    bool has_prefsrc = false;
    uint8_t dst[16] = {};
    uint8_t gateway[16] = {};
    uint8_t prefsrc[16] = {};
    uint32_t oif = 0;      // 0 when absent
    uint32_t priority = 0; // metric, 0 when absent
    uint32_t flags = 0;    // rtm_flags as read (RTNH_F_LINKDOWN: the link has no carrier)
};

struct netlinkNeigh {
    uint8_t family = 0;
    uint32_t ifindex = 0;
    uint16_t state = 0; // NUD_*
    bool has_dst = false;
    uint8_t dst[16] = {};
    uint8_t lladdr_len = 0; // 0 when absent
    uint8_t lladdr[32] = {};
};

struct netlinkAddr {
    uint8_t family = 0;
    uint8_t prefixlen = 0;
    uint32_t ifindex = 0;
    bool has_local = false;
    bool has_address = false;
    uint8_t local[16] = {};   // IFA_LOCAL: the own address
    uint8_t address[16] = {}; // IFA_ADDRESS: the peer on point-to-point links
};

struct netlinkLink {
    uint32_t ifindex = 0;
    uint32_t flags = 0; // IFF_*
    uint32_t mtu = 0;
    std::string name;
};

// Address length of a family (4 or 16), 0 for others.
size_t netlink_addr_len(uint8_t family);

// ---- parsing (no socket) ----

enum class netlinkWalk {
    more,     // buffer consumed, more messages may follow
    done,     // NLMSG_DONE, or the acknowledgement of a request, was seen
    error,    // an NLMSG_ERROR with a non-zero code was seen (see code)
    malformed // a message or attribute ran past its bounds
};

// Walks one datagram of netlink messages. For every message of sequence
// number seq that is not NLMSG_DONE/NLMSG_ERROR/NLMSG_NOOP, calls fn with its
// type and payload. code receives the (positive) errno of an error message.
netlinkWalk netlink_walk(const uint8_t *buf, size_t len, uint32_t seq,
                         const std::function<void(uint16_t type, const uint8_t *payload, size_t plen)> &fn,
                         int &code);

// Parse the payload of one RTM_NEWROUTE/NEWNEIGH/NEWADDR/NEWLINK message.
// False when the payload is shorter than its fixed header or an attribute is
// malformed; unknown attributes are skipped.
bool netlink_parse_route(const uint8_t *payload, size_t len, netlinkRoute &out);
bool netlink_parse_neigh(const uint8_t *payload, size_t len, netlinkNeigh &out);
bool netlink_parse_addr(const uint8_t *payload, size_t len, netlinkAddr &out);
bool netlink_parse_link(const uint8_t *payload, size_t len, netlinkLink &out);

// ---- requests ----

// Dumps; false when the socket failed or a reply could not be parsed.
bool netlink_dump_routes(uint8_t family, std::vector<netlinkRoute> &out);
bool netlink_dump_neighbours(uint8_t family, std::vector<netlinkNeigh> &out);
bool netlink_dump_addrs(uint8_t family, std::vector<netlinkAddr> &out);
bool netlink_get_link(uint32_t ifindex, netlinkLink &out);

// Changes; each waits for the kernel's acknowledgement and returns 0 or the
// errno the kernel answered with (or of a failed socket call).
// Route add uses NLM_F_CREATE|NLM_F_EXCL: an existing route is an error.
int netlink_route_change(bool remove, const netlinkRoute &route);
// Removes exactly the route described, as a dump gave it: unlike the remove
// above, which matches a route of any origin, the kernel deletes it only when
// its protocol and type are those of `route`.
int netlink_route_remove_exact(const netlinkRoute &route);
// ---- route changes in batches ----

// One route change of a batch and, once sent, the kernel's answer to it.
struct netlinkRouteChange {
    netlinkRoute route;
    bool remove = false;
    bool exact = false; // a remove only of a route of route.protocol (see below)
    int error = 0;      // 0 or the errno the kernel answered this change with
};

// Changes per datagram: their acknowledgements must all fit the socket's
// receive buffer at once, as the kernel answers the whole datagram before
// the first answer is read.
constexpr size_t NETLINK_ROUTE_BATCH = 64;

// Applies the changes in order, NETLINK_ROUTE_BATCH to a datagram, each with
// its own acknowledgement: a change the kernel refuses gets its own error and
// the others still go. A change left unanswered (the socket failed, the
// answers were lost) gets the socket's errno. Returns the datagrams sent.
size_t netlink_route_changes(std::vector<netlinkRouteChange> &changes);

// The answers one reply datagram holds for a batch whose first change went
// with sequence number first_seq: for every acknowledgement or error of a
// number in [first_seq, first_seq + count) the errno (0 for an
// acknowledgement) goes to errors[seq - first_seq] and answered[...] is set.
// Other messages are skipped; false when a message runs past the datagram.
bool netlink_batch_answers(const uint8_t *buf, size_t len, uint32_t first_seq, size_t count, int *errors,
                           bool *answered);

// Address: own address `local` with `peer` (point-to-point) and prefix length.
int netlink_addr_change(bool remove, uint32_t ifindex, uint8_t family, const uint8_t *local,
                        const uint8_t *peer, uint8_t prefixlen);
// Link: sets IFF_UP when up is true (other flags untouched), the MTU when mtu
// is non-zero and the transmit queue length when txqlen is non-zero.
int netlink_link_change(uint32_t ifindex, bool up, uint32_t mtu, uint32_t txqlen);
