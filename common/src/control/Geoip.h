#pragma once
// Geoip: whether an address lies inside the user's region, from "geoip.dat",
// and for an IPv4 address outside it the CIDR blocks of the gap around it
// that hold no network of the region.
//
// "geoip.dat": a 146-byte header (read, not interpreted), then 31-byte records:
//   0   16  network address bytes (IPv4 in the first 4)
//   16  1   prefix length
//   17  2   address family, big-endian (2 or 30)
//   19  4   region code, little-endian
//   23  8   not read

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/ipPrefixTable.h"
#include "singleton.h"

constexpr size_t GEOIP_HEADER_LEN = 146;
constexpr size_t GEOIP_RECORD_LEN = 31;
constexpr uint32_t GEOIP_RESERVED_V4_COUNT = 8;
enum geoipRecordOffset : size_t {
    GEOIP_OFF_NETWORK = 0,
    GEOIP_OFF_PREFIX = 16,
    GEOIP_OFF_FAMILY = 17,
    GEOIP_OFF_REGION = 19,
};

struct geoipRecord {
    uint8_t network[16];
    uint8_t prefix;
    uint32_t family;
    uint32_t region;
};
geoipRecord geoip_decode_record(const uint8_t *p);

// One element of the list find_class_ranges fills.
struct cidrBlock {
    uint32_t network; // network byte order
    uint8_t prefix;   // 1 to 32
};

class Geoip : public singleton<Geoip>, public ipPrefixTable {
public:
    static constexpr int CLASS_COUNT = 5; // IPv4 classes A to E

    Geoip() = default;
    ~Geoip() override;

    // Loads the networks of the current region code for the family (2 or
    // 30). The prefix table and the class tables start empty.
    bool init(const std::string &path, uint32_t family);
    // The same over a database already in memory.
    bool init_from_memory(const uint8_t *data, size_t length, uint32_t family);

    void add_net(const ipAddress &net, const ipAddress &mask);
    // n and m in network byte order.
    void add_class_bounds(uint32_t n, uint32_t m);
    // True when x is outside the region; the matching network and mask, or x
    // with a full-length mask when nothing matches.
    bool lookup(const ipAddress &x, ipAddress &network, ipAddress &mask) const;
    bool find_class_ranges(const ipAddress &x, std::vector<cidrBlock> &list) const;
    // x, start and end in network byte order.
    bool find_gap(uint32_t x, uint32_t &start, uint32_t &end) const;
    static void split_range(uint32_t start, uint32_t end, std::vector<cidrBlock> &list);
    // s and e in host order; the last address of the block.
    static uint32_t largest_block(uint32_t s, uint32_t e, uint8_t &prefix);

    void set_region(uint32_t code) { region_code_ = code; }
    uint32_t get_region() const { return region_code_; }
    // Values of one class table (host order), for checks.
    std::vector<uint32_t> class_table(int index) const;

private:
    bool _read_database(FILE *f, const std::string &path, uint32_t family);
    void _clear_classes();

    std::atomic<uint32_t> region_code_{0};
    mutable std::shared_mutex class_lock_;
    std::set<uint32_t> class_tables_[CLASS_COUNT]; // guarded by class_lock_
};
