// Fuzz harness: rtnetlink replies (message walk, a batch's answers and every
// record parser).
#include <cstddef>
#include <cstdint>

#include "netlink.h"

namespace {
void parse_all(const uint8_t *p, size_t n)
{
    netlinkRoute r;
    netlinkNeigh ne;
    netlinkAddr a;
    netlinkLink l;
    netlink_parse_route(p, n, r);
    netlink_parse_neigh(p, n, ne);
    netlink_parse_addr(p, n, a);
    netlink_parse_link(p, n, l);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // As a reply datagram (the seeds carry sequence number 0)...
    int code = 0;
    netlink_walk(
        data, size, 0, [](uint16_t, const uint8_t *p, size_t n) { parse_all(p, n); }, code);
    // ...as the answers to a batch of route changes...
    int errors[NETLINK_ROUTE_BATCH];
    bool answered[NETLINK_ROUTE_BATCH] = {};
    netlink_batch_answers(data, size, 0, NETLINK_ROUTE_BATCH, errors, answered);
    // ...and as one message's payload on its own.
    parse_all(data, size);
    return 0;
}
