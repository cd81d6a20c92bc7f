/*
 * Turns four traffic counters into JSON text and back, driven by one table that pairs each key
 * with a pointer to its flowTotals field, so both directions use the same keys. Parsing overlays
 * the caller's counters: a field changes only when its member is present and readable.
 * Out-of-range numbers are clamped, not wrapped.
 */
#include "os/flowInfo.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "FJson.h"

namespace {

struct member {
    const char *key;
    uint64_t flowTotals::*field;
};

constexpr member MEMBERS[] = {
    {"rx_bytes", &flowTotals::rx},
    {"tx_bytes", &flowTotals::tx},
    {"dlt_rx_bytes", &flowTotals::dlt_rx},
    {"dlt_tx_bytes", &flowTotals::dlt_tx},
};

// Leading decimal digits after optional blanks; anything else reads as 0, a
// value past 2^64-1 as 2^64-1.
uint64_t decimal_count(const std::string &text)
{
    size_t i = text.find_first_not_of(" \t\r\n");
    // The digit test comes before strtoull, which would accept a sign and turn "-1" into 2^64-1;
    // here that reads as 0, while " 12ab" gives 12.
    if (i == std::string::npos || text[i] < '0' || text[i] > '9')
        return 0;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str() + i, nullptr, 10);
    return static_cast<uint64_t>(v);
}

bool read_count(const FJson &value, uint64_t &out)
{
    switch (value.type()) {
    case JT_STRING:
        out = decimal_count(value.asString());
        return true;
    case JT_UINT:
        out = value.asUInt();
        return true;
    case JT_INT:
        out = value.asInt() < 0 ? 0 : static_cast<uint64_t>(value.asInt());
        return true;
    case JT_DOUBLE: {
        // The negated test below also sends NaN to 0. The upper bound is 2^64 as a double, and
        // casting a value that large would be undefined.
        double d = value.asDouble();
        if (!(d > 0))
            out = 0;
        else if (d >= 18446744073709551615.0)
            out = UINT64_MAX;
        else
            out = static_cast<uint64_t>(d);
        return true;
    }
    default:
        return false;
    }
}

} // namespace

std::string flow_info_compose(const flowTotals &counters)
{
    FJson root(JT_OBJECT);
    for (const member &m : MEMBERS) {
        // Room for the 20 digits of 2^64-1 and the ending zero.
        char text[24];
        std::snprintf(text, sizeof text, "%" PRIu64, counters.*m.field);
        root[m.key] = FJson(std::string(text));
    }
    return root.toString();
}

bool flow_info_parse(const std::string &text, flowTotals &counters)
{
    FJson root;
    FJsonReader reader;
    if (!reader.parse(text, root) || root.type() != JT_OBJECT)
        return false;
    for (const member &m : MEMBERS) {
        uint64_t v = 0;
        if (root.isMember(m.key) && read_count(root.get(m.key), v))
            counters.*m.field = v;
    }
    return true;
}
