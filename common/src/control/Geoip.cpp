/*
 * Loads the networks of one region and one address family into an inherited prefix table, then
 * adds the reserved IPv4 networks. For IPv4, the first and last address of each network also go
 * into sorted sets, one per address class. lookup answers from the prefix table, while
 * find_class_ranges finds the free gap around an address between neighbouring bounds in those sets
 * and cuts it into CIDR blocks. The region code must be set before a load, because it selects the
 * records and tags the entries that lookup later compares. The sets have their own reader-writer
 * lock, separate from the prefix table's.
 */
#include "control/Geoip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <mutex>

#include "foundation/logger.h"
#include "os/stateFile.h"

namespace {

// Both ends are inclusive and in host byte order. find_gap falls back on them when the class holds
// no bound below or above the address.
struct classRange {
    uint32_t lo, hi;
};
// By the first octet: A 0-127, B 128-191, C 192-223, D 224-239, E 240-255.
const classRange CLASS_RANGES[Geoip::CLASS_COUNT] = {
    {0x01000000u, 0x7EFFFFFFu}, {0x80000000u, 0xBFFFFFFFu}, {0xC0000000u, 0xDFFFFFFFu},
    {0xE0000000u, 0xEFFFFFFFu}, {0xF0000000u, 0xFFFFFFFEu},
};

int class_of(uint32_t host)
{
    uint32_t o = host >> 24;
    if (o < 128)
        return 0;
    if (o < 192)
        return 1;
    if (o < 224)
        return 2;
    if (o < 240)
        return 3;
    return 4;
}

// Added to every IPv4 load as inside the region.
const char *const RESERVED_V4[GEOIP_RESERVED_V4_COUNT][2] = {
    {"10.0.0.0", "255.0.0.0"},     {"127.0.0.0", "255.0.0.0"},     {"169.254.0.0", "255.255.0.0"},
    {"172.16.0.0", "255.240.0.0"}, {"192.168.0.0", "255.255.0.0"}, {"198.18.0.0", "255.254.0.0"},
    {"224.0.0.0", "240.0.0.0"},    {"240.0.0.0", "240.0.0.0"},
};

} // namespace

// Numbers are put together byte by byte, so the result does not depend on the host's byte order:
// family bytes 0x00 0x1E give 30.
geoipRecord geoip_decode_record(const uint8_t *p)
{
    geoipRecord r;
    std::memcpy(r.network, p + GEOIP_OFF_NETWORK, sizeof r.network);
    r.prefix = p[GEOIP_OFF_PREFIX];
    r.family = uint32_t(p[GEOIP_OFF_FAMILY]) << 8 | p[GEOIP_OFF_FAMILY + 1];
    const uint8_t *c = p + GEOIP_OFF_REGION;
    r.region = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
    return r;
}

Geoip::~Geoip()
{
    _clear_classes();
}

void Geoip::_clear_classes()
{
    std::unique_lock<std::shared_mutex> g(class_lock_);
    for (auto &t : class_tables_)
        t.clear();
}

bool Geoip::init(const std::string &path, uint32_t family)
{
    clear();
    // A reload for another region must not keep the old region's bounds.
    _clear_classes();
    OLOG(LL_D, LM_DNS, "initializing geo ip database.");
    // Only a regular file is read: a FIFO or a device there would hold the
    // DNS proxy thread (and the daemon's stop) for ever.
    int fd = stateFile::open_regular(path, O_RDONLY);
    // On success the stream owns the descriptor and fclose in _read_database closes both; when
    // fdopen fails the descriptor is still ours to close.
    FILE *f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!f) {
        if (fd >= 0)
            ::close(fd);
        OLOG(LL_W, LM_DNS, "can not open geoip database: %s", path.c_str());
        return false;
    }
    bool ok = _read_database(f, path, family);
    return ok;
}

bool Geoip::init_from_memory(const uint8_t *data, size_t length, uint32_t family)
{
    clear();
    _clear_classes();
    OLOG(LL_D, LM_DNS, "initializing geo ip database.");
    static const uint8_t none = 0;
    // A zero-length buffer is not portable for fmemopen, so an empty database is opened as one
    // dummy byte that is consumed below. The header read then fails as it does for an empty file.
    FILE *f = fmemopen(const_cast<uint8_t *>(length ? data : &none), length ? length : 1, "rb");
    if (!f)
        return false;
    if (!length)
        std::fgetc(f); // an empty database: nothing left to read
    return _read_database(f, "(memory)", family);
}

// Reads the records of the current region and closes f.
bool Geoip::_read_database(FILE *f, const std::string &, uint32_t family)
{
    bool result = true;
    uint32_t counted = 0;
    uint8_t header[GEOIP_HEADER_LEN];
    if (std::fread(header, 1, sizeof header, f) != sizeof header) {
        OLOG(LL_W, LM_DNS, "can not read header section from geoip database.");
        // Only the result changes here: the stream is still closed and the reserved IPv4 networks
        // are still added.
        result = false;
    } else {
        const uint32_t region = region_code_;
        const uint32_t max_prefix = family == IP_FAMILY_V4 ? 32 : 128;
        uint8_t rec[GEOIP_RECORD_LEN];
        // A truncated record at the end of the data ends the loop without making the load fail.
        while (std::fread(rec, 1, sizeof rec, f) == sizeof rec) {
            geoipRecord r = geoip_decode_record(rec);
            if (r.region != region)
                continue;
            // Counts every record of the region, including those skipped just below, so the logged
            // figure can exceed the networks added.
            ++counted;
            // A prefix longer than the address has no mask: the record is skipped.
            if (r.family != family || r.prefix > max_prefix)
                continue;
            ipAddress net{};
            net.family = family;
            std::memcpy(net.addr, r.network, family == IP_FAMILY_V4 ? IP_V4_ADDR_LEN : IP_V6_ADDR_LEN);
            add_net(net, netmask_from_prefix(r.prefix, family));
        }
    }
    std::fclose(f);
    if (family == IP_FAMILY_V4)
        for (const auto &n : RESERVED_V4)
            add_net(ip_address_from_text(n[0]), ip_address_from_text(n[1]));
    uint32_t nodes;
    {
        std::lock_guard<std::mutex> g(_lock);
        nodes = family == IP_FAMILY_V4 ? _tree_v4.count() : _tree_v6.count();
    }
    OLOG(LL_D, LM_DNS, "read %d:%d (exclude %d) records from geoip database.", counted, nodes,
         family == IP_FAMILY_V4 ? GEOIP_RESERVED_V4_COUNT : 0);
    return result;
}

void Geoip::add_net(const ipAddress &net, const ipAddress &mask)
{
    insert(net, mask, ipAddress{}, region_code_);
    if (net.family == IP_FAMILY_V4)
        add_class_bounds(ipv4_word(net) & ipv4_word(mask), ipv4_word(mask));
}

void Geoip::add_class_bounds(uint32_t n, uint32_t m)
{
    uint32_t first = ntohl(n), last = ntohl(n | ~m);
    std::unique_lock<std::shared_mutex> g(class_lock_);
    auto &t = class_tables_[class_of(first)];
    t.insert(first);
    t.insert(last);
}

bool Geoip::lookup(const ipAddress &x, ipAddress &network, ipAddress &mask) const
{
    uint32_t flag = 0;
    if (!ipPrefixTable::lookup(x, &network, &mask, &flag, nullptr)) {
        network = x;
        mask = netmask_from_prefix(x.family == IP_FAMILY_V4 ? 32 : 128,
                                   x.family == IP_FAMILY_V4 ? IP_FAMILY_V4 : IP_FAMILY_V6);
        return true;
    }
    // A match counts as inside only while its stored code equals the current one, so changing the
    // region calls for a new load.
    return flag != region_code_;
}

// Meant for an address that lookup reports as outside: membership is not tested here, and an
// address within a network would get blocks from inside that network. For other families the list
// is left untouched.
bool Geoip::find_class_ranges(const ipAddress &x, std::vector<cidrBlock> &list) const
{
    if (x.family != IP_FAMILY_V4)
        return false;
    uint32_t start, end;
    find_gap(ipv4_word(x), start, end);
    split_range(start, end, list);
    return true;
}

bool Geoip::find_gap(uint32_t x, uint32_t &start, uint32_t &end) const
{
    uint32_t k = ntohl(x);
    int c = class_of(k);
    uint32_t lo = CLASS_RANGES[c].lo, hi = CLASS_RANGES[c].hi, s, e;
    {
        std::shared_lock<std::shared_mutex> g(class_lock_);
        const auto &t = class_tables_[c];
        if (t.empty()) {
            s = lo;
            e = hi;
        } else {
            auto q = t.lower_bound(k);
            // A bound of 0 would wrap to the whole space; the gap is then empty.
            e = q == t.end() ? hi : (*q == 0 ? 0 : *q - 1);
            s = q == t.begin() ? lo : *std::prev(q) + 1;
            if (q != t.end() && *q == 0)
                s = 1;
        }
    }
    start = htonl(s);
    end = htonl(e);
    return true;
}

void Geoip::split_range(uint32_t start, uint32_t end, std::vector<cidrBlock> &list)
{
    list.clear();
    uint32_t s = ntohl(start), e = ntohl(end);
    // Unsigned compare: a range wider than 2^31 addresses is split too.
    while (s <= e) {
        uint8_t p;
        uint32_t last = largest_block(s, e, p);
        list.push_back({htonl(s), p});
        // Adding one to the highest address would wrap to 0 and the loop would start over.
        if (last == 0xFFFFFFFFu)
            break;
        s = last + 1;
    }
}

uint32_t Geoip::largest_block(uint32_t s, uint32_t e, uint8_t &prefix)
{
    // Short prefixes come first, so the first block that is aligned on s and ends by e is the
    // largest. Starting at 1 keeps the shift below 32; the whole address space therefore comes out
    // as two /1 blocks.
    for (uint32_t p = 1; p <= 31; ++p) {
        uint32_t m = 0xFFFFFFFFu << (32 - p);
        if ((s & m) == s && (s | ~m) <= e) {
            prefix = static_cast<uint8_t>(p);
            return s | ~m;
        }
    }
    prefix = 32;
    return s;
}

// Returns a sorted copy made under the lock, so a later reload does not affect it; an index out of
// range gives an empty vector.
std::vector<uint32_t> Geoip::class_table(int index) const
{
    std::shared_lock<std::shared_mutex> g(class_lock_);
    if (index < 0 || index >= CLASS_COUNT)
        return {};
    return {class_tables_[index].begin(), class_tables_[index].end()};
}
