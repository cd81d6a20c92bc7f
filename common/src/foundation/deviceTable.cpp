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
    _iterating.check_not_self();
    deviceInfo* rec = counted_new_copy(dev);
    if (!rec)
        return false;
    {
        std::unique_lock<std::shared_mutex> lk(_lock);
        if (counted_push_back(_devices, rec))
            return true;
    }
    delete rec;
    return false;
}

void deviceTable::erase(const ipAddress& vip)
{
    _iterating.check_not_self();
    std::unique_lock<std::shared_mutex> lk(_lock);
    auto& idx = _devices.get<BY_VIP>();
    auto it = idx.find(vip);
    if (it == idx.end())
        return;
    deviceInfo* rec = *it;
    idx.erase(it);
    release_device_record(rec);
}

void deviceTable::clear()
{
    _iterating.check_not_self();
    std::unique_lock<std::shared_mutex> lk(_lock);
    counted_release_all(_devices);
}

bool deviceTable::find_by_id(const std::string& id, deviceRef& dev)
{
    _iterating.check_not_self();
    std::shared_lock<std::shared_mutex> lk(_lock);
    return counted_find(_devices.get<BY_ID>(), id, dev);
}

bool deviceTable::find_by_vip(const ipAddress& vip, deviceRef& dev)
{
    _iterating.check_not_self();
    std::shared_lock<std::shared_mutex> lk(_lock);
    return counted_find(_devices.get<BY_VIP>(), vip, dev);
}

deviceTable::iteration deviceTable::begin()
{
    _iterating.check_not_self();
    return iteration(_lock, _devices, _iterating);
}

size_t deviceTable::size() const
{
    _iterating.check_not_self();
    std::shared_lock<std::shared_mutex> lk(_lock);
    return _devices.size();
}

bool deviceTable::contains(const ipAddress& vip) const
{
    _iterating.check_not_self();
    std::shared_lock<std::shared_mutex> lk(_lock);
    return _devices.get<BY_VIP>().count(vip) != 0;
}
