#include "foundation/deviceTable.h"

namespace {

constexpr int BY_VIP = 1;
constexpr int BY_ID = 2;

void copy_fields(deviceInfo& d, const deviceInfo& s)
{
    d.device_type = s.device_type;
    d.id = s.id;
    d.name = s.name;
    d.domain = s.domain;
    d.custom_domain = s.custom_domain;
    d.ad_domain = s.ad_domain;
    d.dns = s.dns;
    d.owner = s.owner;
    d.user_id = s.user_id;
    d.version = s.version;
    d.admin_user_id = s.admin_user_id;
    d.admin_token = s.admin_token;
    d.vip = s.vip;
    d.priv_ip = s.priv_ip;
    d.pub_ip = s.pub_ip;
    d.vnet = s.vnet;
    d.vmask = s.vmask;
    d.pub_port = s.pub_port;
    d.priv_port = s.priv_port;
    d.device_class = s.device_class;
    d.ad_priority = s.ad_priority;
    d.ad_weight = s.ad_weight;
    d.ad_port = s.ad_port;
    d.feature = s.feature;
    d.ad_flag = s.ad_flag;
    d.subnets = s.subnets;
    d.dlt_disable = s.dlt_disable;
    d.algo_level = s.algo_level;
    d.dlt_attempt_time = s.dlt_attempt_time;
}

} // namespace

deviceInfo::deviceInfo(const deviceInfo& o)
{
    std::lock_guard<std::mutex> g(o.mtx);
    copy_fields(*this, o);
}

deviceInfo& deviceInfo::operator=(const deviceInfo& o)
{
    if (this != &o) {
        std::scoped_lock g(mtx, o.mtx);
        copy_fields(*this, o);
    }
    return *this;
}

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
