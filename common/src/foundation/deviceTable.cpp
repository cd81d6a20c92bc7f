/*
 * Keeps pointers to counted device records in one container that is indexed by insertion order,
 * vip, id and sorted id. Changes take the table lock exclusively and move the version on; lookups
 * and page reads share the lock. The methods here that use the lock first check iterating_,
 * because a thread must not lock a shared_mutex it already holds. Erasing only drops the table's
 * reference, so a handle obtained earlier stays usable.
 */
#include "foundation/deviceTable.h"

#include <algorithm>

namespace {

// These are positions in the container's indexed_by list, where 0 is the insertion order;
// reordering that list means changing them too.
constexpr int BY_VIP = 1;
constexpr int BY_ID = 2;
constexpr int BY_ID_ORDER = 3;

} // namespace

void release_device_record(deviceInfo* rec)
{
    if (rec)
        counted_release(rec);
}

// Takes no record mutex, so the caller must keep both sides from changing. A field added to
// deviceFields has to be added here too, or a change in it goes unnoticed.
bool same_device_fields(const deviceFields& a, const deviceFields& b)
{
    auto same_subnets = [](const std::vector<subnetInfo>& x, const std::vector<subnetInfo>& y) {
        // Length and order both count: subnets {A, B} and {B, A} compare as different.
        return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                          [](const subnetInfo& s, const subnetInfo& t) {
                              return ipAddress::equal(s.net, t.net) && ipAddress::equal(s.mask, t.mask) &&
                                     s.domain == t.domain;
                          });
    };
    auto same_address = [](const ipAddress& x, const ipAddress& y) {
        return x.family == y.family && ipAddress::equal(x, y);
    };
    return a.device_type == b.device_type && a.id == b.id && a.name == b.name && a.domain == b.domain &&
           a.custom_domain == b.custom_domain && a.ad_domain == b.ad_domain && a.dns == b.dns &&
           a.owner == b.owner && a.user_id == b.user_id && a.version == b.version &&
           a.admin_user_id == b.admin_user_id && a.admin_token == b.admin_token &&
           same_address(a.vip, b.vip) && same_address(a.priv_ip, b.priv_ip) &&
           same_address(a.pub_ip, b.pub_ip) && same_address(a.vnet, b.vnet) &&
           same_address(a.vmask, b.vmask) && a.pub_port == b.pub_port && a.priv_port == b.priv_port &&
           a.device_class == b.device_class && a.ad_priority == b.ad_priority && a.ad_weight == b.ad_weight &&
           a.ad_port == b.ad_port && a.feature == b.feature && a.ad_flag == b.ad_flag &&
           same_subnets(a.subnets, b.subnets) && a.dlt_disable == b.dlt_disable &&
           a.algo_level == b.algo_level;
}

deviceTable::~deviceTable()
{
    clear();
}

bool deviceTable::insert(const deviceInfo& dev)
{
    iterating_.check_not_self();
    // Copied before locking, so that readers don't wait for the allocation.
    deviceInfo* rec = counted_new_copy(dev);
    if (!rec)
        return false;
    {
        std::unique_lock<std::shared_mutex> lk(lock_);
        if (counted_push_back(devices_, rec)) {
            built_.fetch_add(1);
            version_.fetch_add(1);
            return true;
        }
    }
    // A refused record never entered the table, so no handle can hold it and a plain delete is
    // enough.
    delete rec;
    return false;
}

void deviceTable::erase(const ipAddress& vip)
{
    iterating_.check_not_self();
    std::unique_lock<std::shared_mutex> lk(lock_);
    auto& idx = devices_.get<BY_VIP>();
    auto it = idx.find(vip);
    if (it == idx.end())
        return;
    deviceInfo* rec = *it;
    // Unlinked before the release, since the indexes read vip and id through the pointer, which
    // the release may free.
    idx.erase(it);
    version_.fetch_add(1);
    release_device_record(rec);
}

// The version moves once per call, however many records go: with a, b, c, d stored and ids {a, c},
// it erases b and d, returns 2 and adds 1. An empty set empties the table.
size_t deviceTable::erase_absent(const std::unordered_set<std::string>& ids)
{
    iterating_.check_not_self();
    std::unique_lock<std::shared_mutex> lk(lock_);
    size_t erased = 0;
    for (auto it = devices_.begin(); it != devices_.end();) {
        if (ids.count((*it)->id) != 0) {
            ++it;
            continue;
        }
        deviceInfo* rec = *it;
        it = devices_.erase(it);
        release_device_record(rec);
        ++erased;
    }
    if (erased != 0)
        version_.fetch_add(1);
    return erased;
}

void deviceTable::clear()
{
    iterating_.check_not_self();
    std::unique_lock<std::shared_mutex> lk(lock_);
    // Clearing an empty table leaves the version alone, so page readers see no change.
    if (!devices_.empty())
        version_.fetch_add(1);
    counted_release_all(devices_);
}

bool deviceTable::find_by_id(const std::string& id, deviceRef& dev)
{
    iterating_.check_not_self();
    std::shared_lock<std::shared_mutex> lk(lock_);
    // The handle is filled under the shared lock, so an erase can't drop the table's reference
    // between the lookup and the count.
    return counted_find(devices_.get<BY_ID>(), id, dev);
}

bool deviceTable::find_by_vip(const ipAddress& vip, deviceRef& dev)
{
    iterating_.check_not_self();
    std::shared_lock<std::shared_mutex> lk(lock_);
    return counted_find(devices_.get<BY_VIP>(), vip, dev);
}

deviceTable::iteration deviceTable::begin()
{
    iterating_.check_not_self();
    return iteration(lock_, devices_, iterating_);
}

// Appends to out without clearing it. With ids a to e, after = "b", skip = 1 and count = 1, it
// starts at c, passes over it, copies d and returns true because e remains.
bool deviceTable::page(const std::string& after, uint64_t skip, size_t count, std::vector<deviceFields>& out,
                       uint64_t& version) const
{
    iterating_.check_not_self();
    std::shared_lock<std::shared_mutex> lk(lock_);
    // Read under the same lock as the records, so version and copy belong together.
    version = version_.load();
    const auto& idx = devices_.get<BY_ID_ORDER>();
    // The id in after need not exist any more: if that device was erased, reading resumes at the
    // next greater id.
    auto it = after.empty() ? idx.begin() : idx.upper_bound(after);
    for (; it != idx.end() && skip != 0; ++it)
        --skip;
    for (; it != idx.end() && count != 0; ++it, --count) {
        // The shared table lock doesn't stop handle holders from writing a record's fields; its
        // own mutex does.
        std::lock_guard<std::mutex> g((*it)->mtx);
        out.push_back(static_cast<const deviceFields&>(**it));
    }
    return it != idx.end();
}

size_t deviceTable::size() const
{
    iterating_.check_not_self();
    std::shared_lock<std::shared_mutex> lk(lock_);
    return devices_.size();
}

bool deviceTable::contains(const ipAddress& vip) const
{
    iterating_.check_not_self();
    std::shared_lock<std::shared_mutex> lk(lock_);
    return devices_.get<BY_VIP>().count(vip) != 0;
}
