/*
 * Keeps the SA records in one container with a sequence, a vip index and a link-pair index, and
 * publishes a separate read-only snapshot for the packet lookups. Changes take the write lock,
 * alter the record under its own mutex and then rebuild the snapshot if a key, a direction bit or
 * the set of records changed. Packet lookups read only that snapshot, so a change that skips the
 * rebuild stays invisible to them. Send stamps come from one global counter shared by all tables.
 */
#include "foundation/saTable.h"

#include <cstring>

namespace {

constexpr int BY_VIP = 1;
constexpr int BY_LINK = 2;

std::atomic<uint64_t> g_send_stamps{0};

} // namespace

uint64_t sa_new_send_stamp()
{
    // fetch_add returns the old value, so the first stamp is 1 and 0 stays free to mean no stamp.
    return g_send_stamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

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

saFields::~saFields()
{
    // Key material must not outlive the SA in freed memory.
    explicit_bzero(key, sizeof key);
    explicit_bzero(iv, sizeof iv);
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

// Each record got one reference for the whole index, though it appears in both maps and perhaps as
// the gateway too. Releasing through by_vip alone therefore balances the count.
saTable::lookupIndex::~lookupIndex()
{
    for (auto& [vip, entry] : by_vip)
        counted_release(entry.rec);
}

// Copies every record into a new index and swaps it in whole, so a reader sees the old set or the
// new one, never a mix. It locks each record's mutex, so the caller must not hold one. Keys are
// read without that mutex because they change only under the table's write lock.
void saTable::_reindex_locked()
{
    auto next = std::make_shared<lookupIndex>();
    for (saInfo* rec : sas_) {
        uint8_t type = 0;
        {
            std::lock_guard<std::mutex> g(rec->mtx);
            type = rec->sa_type;
        }
        // One reference covers both maps. The container's unique indexes ensure that neither
        // emplace meets a duplicate key.
        counted_add_ref(rec);
        next->by_vip.emplace(rec->vip, indexEntry{rec, type});
        next->by_link.emplace(linkKey{rec->link_addr, rec->link_port}, indexEntry{rec, type});
    }
    next->gateway = gateway_;
    index_.publish(std::move(next));
}

saTable::~saTable()
{
    clear();
}

bool saTable::add_sa(const saInfo& sa)
{
    // Checked before locking, because a thread that already holds a std::shared_mutex must not
    // lock it again.
    iterating_.check_not_self();
    saInfo* rec = counted_new_copy(sa);
    if (!rec)
        return false;
    rec->send_stamp = sa_new_send_stamp(); // not shared yet
    {
        std::unique_lock<std::shared_mutex> lk(lock_);
        if (counted_push_back(sas_, rec)) {
            if (rec->is_gateway)
                gateway_ = rec;
            _reindex_locked();
            return true;
        }
    }
    delete rec;
    return false;
}

void saTable::remove_sa(const ipAddress& vip)
{
    iterating_.check_not_self();
    std::unique_lock<std::shared_mutex> lk(lock_);
    auto& idx = sas_.get<BY_VIP>();
    auto it = idx.find(vip);
    if (it == idx.end())
        return;
    saInfo* rec = *it;
    // gateway_ holds no reference of its own, so it must be cleared before the record can go.
    if (rec == gateway_)
        gateway_ = nullptr;
    idx.erase(it);
    // The new index leaves the record out; the table's own reference is dropped only after that.
    _reindex_locked();
    sa_release(rec);
}

void saTable::clear()
{
    iterating_.check_not_self();
    std::unique_lock<std::shared_mutex> lk(lock_);
    gateway_ = nullptr;
    counted_release_all(sas_);
    _reindex_locked();
}

bool saTable::get_sa_by_vip(const ipAddress& vip, saRef& sa)
{
    iterating_.check_not_self();
    std::shared_lock<std::shared_mutex> lk(lock_);
    return counted_find(sas_.get<BY_VIP>(), vip, sa);
}

bool saTable::get_sa_by_addr(const ipAddress& addr, uint16_t port, saRef& sa, uint8_t type_mask)
{
    const lookupIndex& idx = index_.read();
    auto it = idx.by_link.find(linkKey{addr, port});
    // The type tested is the copy in the index, which is why changes to sa_type must renew it.
    if (it == idx.by_link.end() || !(it->second.sa_type & type_mask))
        return false;
    sa.assign(it->second.rec);
    return true;
}

bool saTable::get_send_sa(const ipAddress& vip, saRef& sa, uint8_t* direct, uint8_t type_mask)
{
    const lookupIndex& idx = index_.read();
    auto it = idx.by_vip.find(vip);
    if (it != idx.by_vip.end() && (it->second.sa_type & type_mask)) {
        sa.assign(it->second.rec);
        if (direct)
            *direct = 1;
        return true;
    }
    if (direct)
        *direct = 0;
    // The gateway is the fallback whatever its sa_type; the mask applies only to the vip's own SA.
    // By now direct is already 0, even when the result is false.
    if (!idx.gateway)
        return false;
    sa.assign(idx.gateway);
    return true;
}

bool saTable::update_sa_link(const ipAddress& vip, uint8_t link_type, const ipAddress& addr, uint16_t port)
{
    iterating_.check_not_self();
    if (link_type != 1 && link_type != 2)
        return false;
    std::unique_lock<std::shared_mutex> lk(lock_);
    auto& idx = sas_.get<BY_VIP>();
    auto it = idx.find(vip);
    if (it == idx.end())
        return false;
    saInfo* rec = *it;

    if (link_type == 1) {
        bool new_type = false;
        {
            std::lock_guard<std::mutex> g(rec->mtx);
            // A repeat of the same address keeps the old stamp, so senders can go on using their
            // cached copies. The keepalive counts below restart either way.
            if (rec->send_port != port || !vipEqual()(rec->send_addr, addr)) {
                rec->send_addr = addr;
                rec->send_port = port;
                rec->send_stamp = sa_new_send_stamp();
            }
            new_type = !(rec->sa_type & SA_TYPE_TX);
            rec->sa_type |= SA_TYPE_TX;
            rec->ka_seq_sent = 0;
            rec->ka_seq_answered = 0;
        }
        // Only a newly set TX bit matters to the index, which does not hold the send address. The
        // rebuild waits until the guard above is gone, since it locks the same mutex.
        if (new_type)
            _reindex_locked();
        return true;
    }

    linkKey key{addr, port};
    if (!linkKeyEqual()(linkKey{rec->link_addr, rec->link_port}, key)) {
        auto& links = sas_.get<BY_LINK>();
        auto owner = links.find(key);
        if (owner != links.end() && *owner != rec)
            return false; // the pair belongs to another SA: keep the old one
        auto pos = sas_.project<BY_LINK>(it);
        // modify erases an element whose new key collides in a unique index, so the owner check
        // has to come first.
        links.modify(pos, [&](saInfo* s) {
            std::lock_guard<std::mutex> g(s->mtx);
            s->link_addr = addr;
            s->link_port = port;
        });
        // Moves the record to the end of the sequence; the iterators stay valid.
        sas_.relocate(sas_.end(), sas_.project<0>(it));
    }
    {
        std::lock_guard<std::mutex> g(rec->mtx);
        rec->sa_type |= SA_TYPE_RX;
        rec->rx_packets = 0;
        rec->rx_packets_last = 0;
        rec->rx_idle_checks = 0;
    }
    _reindex_locked();
    return true;
}

// Finds the record and runs the change with both locks held, so the change must not lock either
// again. Callers pass reindex when they touch sa_type; a change to vip or link fields must not go
// through here, as the container would not rehash the record.
template <typename Fn>
bool saTable::_change_by_vip(const ipAddress& vip, Fn change, bool reindex)
{
    iterating_.check_not_self();
    std::unique_lock<std::shared_mutex> lk(lock_);
    auto& idx = sas_.get<BY_VIP>();
    auto it = idx.find(vip);
    if (it == idx.end())
        return false;
    {
        std::lock_guard<std::mutex> g((*it)->mtx);
        change(**it);
    }
    if (reindex)
        _reindex_locked();
    return true;
}

bool saTable::set_peer_mac(const ipAddress& vip, const uint8_t mac[6])
{
    return _change_by_vip(vip, [mac](saInfo& sa) {
        std::memcpy(sa.peer_mac, mac, sizeof sa.peer_mac);
        // The MAC is one of the values a sender caches, so it needs a new stamp, but the index
        // does not hold it.
        sa.send_stamp = sa_new_send_stamp();
    });
}

bool saTable::clear_sa_type(const ipAddress& vip, uint8_t bits)
{
    // With sa_type 3 and bits 2 the result is 1: RX is cleared and TX stays.
    return _change_by_vip(
        vip, [bits](saInfo& sa) { sa.sa_type &= uint8_t(~bits); }, true);
}

bool saTable::update_keepalive_seq(const ipAddress& vip, uint32_t seq, bool reply)
{
    return _change_by_vip(vip, [seq, reply](saInfo& sa) {
        // A reply stores the low 16 bits of seq, so 65537 becomes 1. Otherwise the sent count goes
        // up by one and wraps after 65535.
        if (reply)
            sa.ka_seq_answered = uint16_t(seq);
        else
            ++sa.ka_seq_sent;
    });
}

bool saTable::set_sa_vip(const ipAddress& addr, uint16_t port, const ipAddress& vip)
{
    iterating_.check_not_self();
    std::unique_lock<std::shared_mutex> lk(lock_);
    auto& links = sas_.get<BY_LINK>();
    auto it = links.find(linkKey{addr, port});
    if (it == links.end())
        return false;
    saInfo* rec = *it;
    auto& vips = sas_.get<BY_VIP>();
    auto owner = vips.find(vip);
    // Finding the same record is fine: it already has this vip. Another owner must be refused
    // before modify, which would erase the record on a collision.
    if (owner != vips.end() && *owner != rec)
        return false; // the vip belongs to another SA: keep the old one
    vips.modify(sas_.project<BY_VIP>(it), [&](saInfo* s) {
        std::lock_guard<std::mutex> g(s->mtx);
        s->vip = vip;
    });
    sas_.relocate(sas_.end(), sas_.project<0>(it));
    _reindex_locked();
    return true;
}

saTable::iteration saTable::begin_iterate()
{
    iterating_.check_not_self();
    return iteration(lock_, sas_, iterating_);
}

size_t saTable::size() const
{
    iterating_.check_not_self();
    std::shared_lock<std::shared_mutex> lk(lock_);
    return sas_.size();
}
