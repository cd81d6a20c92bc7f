#pragma once
// The names the DNS proxy answers from: device names, subnet names,
// directory-service SRV names and reverse names, each to an address. Names
// are kept lower-cased and found in any letter case. Lookups share a reader
// lock, so the DNS proxy's queries do not queue behind each other; the AS
// handler's changes take it alone.

#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "foundation/ipAddress.h"

struct domainEntry {
    ipAddress address{};
    uint32_t srv = 0; // 1: a directory-service SRV name
    std::string host; // SRV target, or the device name of a reverse name
    uint32_t priority = 0;
    uint32_t weight = 0;
    uint32_t port = 0;
};

class domainMap {
public:
    domainMap() = default;
    domainMap(const domainMap &) = delete;
    domainMap &operator=(const domainMap &) = delete;

    // Entered under its lower-cased name; false, with the existing entry
    // kept, when the name is present. An empty name is refused.
    bool add(std::string_view name, const domainEntry &entry);
    // Entered, replacing an entry of the same name.
    bool set(std::string_view name, const domainEntry &entry);
    // True when the name was present and is removed.
    bool remove(std::string_view name);
    void clear();
    // A copy of the entry of the name, in any letter case.
    bool find(std::string_view name, domainEntry &out) const;
    // The address only (no copy of the texts).
    bool find_address(std::string_view name, ipAddress &out) const;
    size_t size() const;

private:
    // Byte-wise order of the lower-cased texts; names of any case meet the
    // stored lower-case key without a copy.
    struct caseless {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };
    mutable std::shared_mutex mutex_;
    std::map<std::string, domainEntry, caseless> map_; // mutex_
};
