#pragma once
// The other devices of the current virtual network (devices, smart nodes,
// gateways) as reference-counted records, found by virtual address or by
// device id through counted handles (deviceRef). A record lives until the
// table and every handle have let it go.
//
// Lock order: the table lock, then a record's mutex (the daemon-wide order is
// in docs/threads.md). Holders of a handle read and write the record's fields
// under its mutex and never change its keys (vip, id): a device is updated by
// erasing it and inserting the new copy.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "foundation/countedRecord.h"
#include "foundation/ipAddress.h"
#include "foundation/tableKeys.h"

// Device types.
enum : uint32_t {
    DEVICE_TYPE_DEVICE = 1,
    DEVICE_TYPE_SMARTNODE = 50,
    DEVICE_TYPE_GATEWAY = 100,
};

// A subnet routed through a gateway or smart node.
struct subnetInfo {
    ipAddress net{};
    ipAddress mask{};
    std::string domain;
};

// The properties of a device, the subnet list included.
struct deviceFields {
    uint32_t device_type = 0;
    std::string id;
    std::string name;
    std::string domain;
    std::string custom_domain;
    std::string ad_domain; // directory host name of a directory controller
    std::string dns;
    std::string owner;
    std::string user_id;
    std::string version;
    std::string admin_user_id;
    std::string admin_token;
    ipAddress vip{};
    ipAddress priv_ip{};
    ipAddress pub_ip{};
    ipAddress vnet{};
    ipAddress vmask{};
    uint16_t pub_port = 0;  // network byte order
    uint16_t priv_port = 0; // network byte order
    uint32_t device_class = 0;
    uint32_t ad_priority = 0;
    uint32_t ad_weight = 100;
    uint32_t ad_port = 389;
    uint32_t feature = 0;
    uint8_t ad_flag = 0; // a directory controller ("ad_option" read)
    std::vector<subnetInfo> subnets;
    uint8_t dlt_disable = 0; // direct-link state; 1: direct links disabled
    uint32_t algo_level = 2;
    uint64_t dlt_attempt_time = 0; // last direct-link attempt (seconds)
};

// A device record: the properties, its mutex (guarding them and the count),
// the count of holders beyond the first and the owned flag (see countedRecord).
struct deviceInfo : countedRecord<deviceFields> {};

// Drops one reference; the last one of a table-made record frees it.
void release_device_record(deviceInfo* rec);

// Whether two records describe the same device as the AS gave it: every
// field but the time of the last direct-link attempt (the daemon's own).
bool same_device_fields(const deviceFields& a, const deviceFields& b);

using deviceRef = countedRef<deviceInfo>;

class deviceTable {
    struct vipOf {
        using result_type = ipAddress;
        const ipAddress& operator()(const deviceInfo* d) const { return d->vip; }
    };
    struct idOf {
        using result_type = std::string;
        const std::string& operator()(const deviceInfo* d) const { return d->id; }
    };
    using container = boost::multi_index_container<
        deviceInfo*,
        boost::multi_index::indexed_by<boost::multi_index::sequenced<>,
                                       boost::multi_index::hashed_unique<vipOf, vipHash, vipEqual>,
                                       boost::multi_index::hashed_unique<idOf>,
                                       // The order a list is read in pages: a
                                       // device's place depends on its id
                                       // alone, not on when it came.
                                       boost::multi_index::ordered_unique<idOf>>>;

public:
    // A walk over all records in insertion order (see countedWalk).
    using iteration = countedWalk<deviceTable, container, deviceInfo>;

    deviceTable() = default;
    ~deviceTable();
    deviceTable(const deviceTable&) = delete;
    deviceTable& operator=(const deviceTable&) = delete;

    // Copies the record into one of the table's own; false when its vip or
    // its id is taken (an existing record is never replaced).
    bool insert(const deviceInfo& dev);
    void erase(const ipAddress& vip);
    void clear();
    // Erases every record whose id `ids` does not hold; returns how many.
    size_t erase_absent(const std::unordered_set<std::string>& ids);

    bool find_by_id(const std::string& id, deviceRef& dev);
    bool find_by_vip(const ipAddress& vip, deviceRef& dev);

    iteration begin();
    // A copy of up to `count` records in id order: those after the id
    // `after` (from the first when it is empty), passing over `skip` more
    // first; `version` is the table's version at the time of the copy.
    // True when further records follow the last one copied.
    bool page(const std::string& after, uint64_t skip, size_t count, std::vector<deviceFields>& out,
              uint64_t& version) const;
    // Moves on at every record inserted or erased: a reader of several
    // pages learns whether the list changed between them.
    uint64_t version() const { return version_.load(); }
    size_t size() const;
    bool contains(const ipAddress& vip) const;
    // Records the table has made so far (a cost the tests count).
    uint64_t records_built() const { return built_.load(); }

private:
    mutable std::shared_mutex lock_;
    container devices_; // guarded by lock_
    walkingThread iterating_;
    std::atomic<uint64_t> built_{0};
    std::atomic<uint64_t> version_{0}; // moved on under lock_ (exclusive)
};
