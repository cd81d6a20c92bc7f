#include "foundation/deviceTable.h"

namespace {

constexpr int BY_VIP = 1;
constexpr int BY_ID = 2;

} // namespace

void release_device_record(deviceInfo* rec)
{
    if (rec)
        counted_release(rec);
}

deviceTable::~deviceTable()
{
    clear();
}

bool deviceTable::insert(const deviceInfo& dev)
{
    iterating_.check_not_self();
    deviceInfo* rec = counted_new_copy(dev);
    if (!rec)
        return false;
    {
        std::unique_lock<std::shared_mutex> lk(lock_);
        if (counted_push_back(devices_, rec))
            return true;
    }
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
    idx.erase(it);
    release_device_record(rec);
}

void deviceTable::clear()
{
    iterating_.check_not_self();
    std::unique_lock<std::shared_mutex> lk(lock_);
    counted_release_all(devices_);
}

bool deviceTable::find_by_id(const std::string& id, deviceRef& dev)
{
    iterating_.check_not_self();
    std::shared_lock<std::shared_mutex> lk(lock_);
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
