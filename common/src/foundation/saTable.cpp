#include "foundation/saTable.h"

#include <cstring>

namespace {

constexpr int BY_VIP = 1;
constexpr int BY_LINK = 2;

void copy_fields(saInfo& d, const saInfo& s)
{
    d.sa_type = s.sa_type;
    d.vip = s.vip;
    d.link_addr = s.link_addr;
    d.link_port = s.link_port;
    d.send_addr = s.send_addr;
    d.send_port = s.send_port;
    std::memcpy(d.key, s.key, sizeof d.key);
    std::memcpy(d.iv, s.iv, sizeof d.iv);
    std::memcpy(d.peer_mac, s.peer_mac, sizeof d.peer_mac);
    d.is_gateway = s.is_gateway;
    d.ka_seq_sent = s.ka_seq_sent;
    d.ka_seq_answered = s.ka_seq_answered;
    d.rx_packets = s.rx_packets;
    d.rx_packets_last = s.rx_packets_last;
    d.rx_idle_checks = s.rx_idle_checks;
    d.encrypt_func = s.encrypt_func;
    d.decrypt_func = s.decrypt_func;
    d.hmac_func = s.hmac_func;
    d.key_len = s.key_len;
    d.block_len = s.block_len;
    d.hmac_len = s.hmac_len;
    d.cipher = s.cipher;
}

} // namespace

const char* sa_type_name(uint8_t type)
{
    switch (type) {
    case SA_TYPE_TX:
        return "TX";
    case SA_TYPE_RX:
        return "RX";
    case SA_TYPE_TX | SA_TYPE_RX:
        return "TRX";
    default:
        return "unknow";
    }
}

saInfo::saInfo(const saInfo& o)
{
    std::lock_guard<std::mutex> g(o.mtx);
    copy_fields(*this, o);
}

saInfo& saInfo::operator=(const saInfo& o)
{
    if (this != &o) {
        std::scoped_lock g(mtx, o.mtx);
        copy_fields(*this, o);
    }
    return *this;
}

void sa_release(saInfo* sa)
{
    if (sa)
        counted_release(sa);
}

void sa_ptr_release(saRef& holder)
{
    holder.release();
}

void sa_ptr_copy(saRef& dst, const saRef& src)
{
    dst.assign(src.get());
}

void sa_ptr_assign(saRef& dst, saInfo* sa)
{
    dst.assign(sa);
}

saTable::~saTable()
{
    clear();
}

bool saTable::add_sa(const saInfo& sa)
{
    _iterating.check_not_self();
    saInfo* rec = counted_new_copy(sa);
    if (!rec)
        return false;
    {
        std::unique_lock<std::shared_mutex> lk(_lock);
        if (counted_push_back(_sas, rec)) {
            if (rec->is_gateway)
                _gateway = rec;
            return true;
        }
    }
    delete rec;
    return false;
}

void saTable::remove_sa(const ipAddress& vip)
{
    _iterating.check_not_self();
    std::unique_lock<std::shared_mutex> lk(_lock);
    auto& idx = _sas.get<BY_VIP>();
    auto it = idx.find(vip);
    if (it == idx.end())
        return;
    saInfo* rec = *it;
    if (rec == _gateway)
        _gateway = nullptr;
    idx.erase(it);
    sa_release(rec);
}

void saTable::clear()
{
    _iterating.check_not_self();
    std::unique_lock<std::shared_mutex> lk(_lock);
    _gateway = nullptr;
    counted_release_all(_sas);
}

bool saTable::get_sa_by_vip(const ipAddress& vip, saRef& sa)
{
    _iterating.check_not_self();
    std::shared_lock<std::shared_mutex> lk(_lock);
    return counted_find(_sas.get<BY_VIP>(), vip, sa);
}

bool saTable::get_sa_by_addr(const ipAddress& addr, uint16_t port, saRef& sa, uint8_t type_mask)
{
    _iterating.check_not_self();
    std::shared_lock<std::shared_mutex> lk(_lock);
    auto& idx = _sas.get<BY_LINK>();
    auto it = idx.find(linkKey{addr, port});
    if (it == idx.end() || !((*it)->sa_type & type_mask))
        return false;
    sa.assign(*it);
    return true;
}

bool saTable::get_send_sa(const ipAddress& vip, saRef& sa, uint8_t* direct, uint8_t type_mask)
{
    _iterating.check_not_self();
    std::shared_lock<std::shared_mutex> lk(_lock);
    auto& idx = _sas.get<BY_VIP>();
    auto it = idx.find(vip);
    if (it != idx.end() && ((*it)->sa_type & type_mask)) {
        sa.assign(*it);
        if (direct)
            *direct = 1;
        return true;
    }
    if (direct)
        *direct = 0;
    if (!_gateway)
        return false;
    sa.assign(_gateway);
    return true;
}

bool saTable::update_sa_link(const ipAddress& vip, uint8_t link_type, const ipAddress& addr, uint16_t port)
{
    _iterating.check_not_self();
    if (link_type != 1 && link_type != 2)
        return false;
    std::unique_lock<std::shared_mutex> lk(_lock);
    auto& idx = _sas.get<BY_VIP>();
    auto it = idx.find(vip);
    if (it == idx.end())
        return false;
    saInfo* rec = *it;

    if (link_type == 1) {
        std::lock_guard<std::mutex> g(rec->mtx);
        if (rec->send_port != port || !vipEqual()(rec->send_addr, addr)) {
            rec->send_addr = addr;
            rec->send_port = port;
        }
        rec->sa_type |= SA_TYPE_TX;
        rec->ka_seq_sent = 0;
        rec->ka_seq_answered = 0;
        return true;
    }

    linkKey key{addr, port};
    if (!linkKeyEqual()(linkKey{rec->link_addr, rec->link_port}, key)) {
        auto& links = _sas.get<BY_LINK>();
        auto owner = links.find(key);
        if (owner != links.end() && *owner != rec)
            return false; // the pair belongs to another SA: keep the old one
        auto pos = _sas.project<BY_LINK>(it);
        links.modify(pos, [&](saInfo* s) {
            std::lock_guard<std::mutex> g(s->mtx);
            s->link_addr = addr;
            s->link_port = port;
        });
        _sas.relocate(_sas.end(), _sas.project<0>(it));
    }
    std::lock_guard<std::mutex> g(rec->mtx);
    rec->sa_type |= SA_TYPE_RX;
    rec->rx_packets = 0;
    rec->rx_packets_last = 0;
    rec->rx_idle_checks = 0;
    return true;
}

bool saTable::set_peer_mac(const ipAddress& vip, const uint8_t mac[6])
{
    _iterating.check_not_self();
    std::unique_lock<std::shared_mutex> lk(_lock);
    auto& idx = _sas.get<BY_VIP>();
    auto it = idx.find(vip);
    if (it == idx.end())
        return false;
    std::lock_guard<std::mutex> g((*it)->mtx);
    std::memcpy((*it)->peer_mac, mac, sizeof (*it)->peer_mac);
    return true;
}

bool saTable::update_keepalive_seq(const ipAddress& vip, uint32_t seq, bool reply)
{
    _iterating.check_not_self();
    std::unique_lock<std::shared_mutex> lk(_lock);
    auto& idx = _sas.get<BY_VIP>();
    auto it = idx.find(vip);
    if (it == idx.end())
        return false;
    std::lock_guard<std::mutex> g((*it)->mtx);
    if (reply)
        (*it)->ka_seq_answered = uint16_t(seq);
    else
        ++(*it)->ka_seq_sent;
    return true;
}

bool saTable::set_sa_vip(const ipAddress& addr, uint16_t port, const ipAddress& vip)
{
    _iterating.check_not_self();
    std::unique_lock<std::shared_mutex> lk(_lock);
    auto& links = _sas.get<BY_LINK>();
    auto it = links.find(linkKey{addr, port});
    if (it == links.end())
        return false;
    saInfo* rec = *it;
    auto& vips = _sas.get<BY_VIP>();
    auto owner = vips.find(vip);
    if (owner != vips.end() && *owner != rec)
        return false; // the vip belongs to another SA: keep the old one
    vips.modify(_sas.project<BY_VIP>(it), [&](saInfo* s) {
        std::lock_guard<std::mutex> g(s->mtx);
        s->vip = vip;
    });
    _sas.relocate(_sas.end(), _sas.project<0>(it));
    return true;
}

saTable::iteration saTable::begin_iterate()
{
    _iterating.check_not_self();
    return iteration(_lock, _sas, _iterating);
}

size_t saTable::size() const
{
    _iterating.check_not_self();
    std::shared_lock<std::shared_mutex> lk(_lock);
    return _sas.size();
}
