#pragma once
// The security associations of the tunnel links: one record for the gateway
// link and one per direct peer link, found by the peer's virtual address or by
// the address and port its packets come from. Lookups hand out counted
// handles (saRef), so a packet in flight keeps its SA alive after the table
// has dropped it.
//
// Lock order: the table lock, then a record's mutex (the daemon-wide order is
// in docs/threads.md). Updates of a record's fields go through the table
// (under its write lock and the record's mutex); holders of a handle read the
// fields under the record's mutex and must not change the keys (vip, link
// address and port) themselves.
//
// The two lookups of every packet (get_sa_by_addr, get_send_sa) take no
// lock: they read an immutable index of the records and their sa_type that
// every change of a key or of a record's sa_type replaces whole (see
// snapshotCell.h). The index holds a reference to each record it names, so
// a record it found stays alive until the handle has its own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "foundation/countedRecord.h"
#include "foundation/ipAddress.h"
#include "foundation/snapshotCell.h"
#include "foundation/tableKeys.h"

// sa_type bits.
enum : uint8_t {
    SA_TYPE_TX = 1, // a send address is known
    SA_TYPE_RX = 2, // packets have arrived from the link address
};

// "TX", "RX", "TRX" or "unknow".
const char* sa_type_name(uint8_t type);

// Routines of the link's cipher suite, as handed out by the cipher helpers.
using sa_crypt_fn = void (*)();
// The link's keyed cipher state (tunnel/cipherSuite.h): made once with the
// SA, then only read, so packets use it without the record's mutex.
struct saCipher;

// A packet count that the receive path raises without the record's mutex
// (relaxed: it orders nothing else); it copies with the record like a plain
// number.
class relaxedCount {
public:
    relaxedCount() = default;
    relaxedCount(uint64_t v) : v_(v) {}
    relaxedCount(const relaxedCount& o) : v_(o.load()) {}
    relaxedCount& operator=(const relaxedCount& o)
    {
        v_.store(o.load(), std::memory_order_relaxed);
        return *this;
    }
    relaxedCount& operator=(uint64_t v)
    {
        v_.store(v, std::memory_order_relaxed);
        return *this;
    }
    void add_one() { v_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t load() const { return v_.load(std::memory_order_relaxed); }
    operator uint64_t() const { return load(); }

private:
    std::atomic<uint64_t> v_{0};
};

// The fields of an SA. The key material is wiped when a record (or any copy)
// goes away.
struct saFields {
    saFields() = default;
    saFields(const saFields&) = default;
    saFields& operator=(const saFields&) = default;
    ~saFields();

    uint8_t sa_type = 0;
    ipAddress vip{};
    ipAddress link_addr{}; // where the peer's packets come from
    uint16_t link_port = 0;
    ipAddress send_addr{}; // where packets to the peer go
    uint16_t send_port = 0;
    uint8_t key[32] = {};
    uint8_t iv[32] = {};
    uint8_t peer_mac[6] = {}; // all zero until learnt
    uint8_t is_gateway = 0;
    uint16_t ka_seq_sent = 0;
    uint16_t ka_seq_answered = 0;
    relaxedCount rx_packets; // raised per datagram without the mutex
    // Names the values of send_addr, send_port and peer_mac: a new stamp
    // (sa_new_send_stamp) is stored, under the mutex, whenever the table
    // makes the record or changes one of them, so a sender that saw a stamp
    // with those values may reuse its copy while the stamp is unchanged.
    // 0: no stamp (a record outside the table); such a copy is never reused.
    relaxedCount send_stamp;
    uint64_t rx_packets_last = 0;
    uint16_t rx_idle_checks = 0;
    sa_crypt_fn encrypt_func = nullptr;
    sa_crypt_fn decrypt_func = nullptr;
    sa_crypt_fn hmac_func = nullptr;
    uint32_t key_len = 0;
    uint16_t block_len = 0;
    uint16_t hmac_len = 0;
    std::shared_ptr<const saCipher> cipher; // set before the SA enters the table
};

// An SA record: the fields, its mutex (guarding them and the count), the
// count of holders beyond the first and the owned flag (see countedRecord).
struct saInfo : countedRecord<saFields> {};

// A send stamp not given before (never 0).
uint64_t sa_new_send_stamp();

// Drops one reference; the last one of a table-made record frees it.
void sa_release(saInfo* sa);

using saRef = countedRef<saInfo>;

// The holder lets its SA go and is cleared.
void sa_ptr_release(saRef& holder);
// dst takes a reference of its own to the SA that src holds.
void sa_ptr_copy(saRef& dst, const saRef& src);
// dst lets its SA go and takes a reference to sa (which may be null).
void sa_ptr_assign(saRef& dst, saInfo* sa);

class saTable {
    struct vipOf {
        using result_type = ipAddress;
        const ipAddress& operator()(const saInfo* s) const { return s->vip; }
    };
    struct linkOf {
        using result_type = linkKey;
        linkKey operator()(const saInfo* s) const { return {s->link_addr, s->link_port}; }
    };
    using container = boost::multi_index_container<
        saInfo*,
        boost::multi_index::indexed_by<boost::multi_index::sequenced<>,
                                       boost::multi_index::hashed_unique<vipOf, vipHash, vipEqual>,
                                       boost::multi_index::hashed_unique<linkOf, linkKeyHash, linkKeyEqual>>>;

public:
    // A walk over all SAs in iteration order (see countedWalk).
    using iteration = countedWalk<saTable, container, saInfo>;

    saTable() = default;
    ~saTable();
    saTable(const saTable&) = delete;
    saTable& operator=(const saTable&) = delete;

    // Copies the record into one of the table's own; false when its vip or
    // its (link address, link port) pair is taken (nothing is replaced).
    bool add_sa(const saInfo& sa);
    void remove_sa(const ipAddress& vip);
    void clear();

    bool get_sa_by_vip(const ipAddress& vip, saRef& sa);
    // The SA whose link pair matches and whose sa_type has a bit of the mask.
    bool get_sa_by_addr(const ipAddress& addr, uint16_t port, saRef& sa, uint8_t type_mask);
    // The vip's own SA when its type has a bit of the mask (direct 1), else
    // the gateway SA (direct 0); false, with the handle untouched, when
    // neither exists.
    bool get_send_sa(const ipAddress& vip, saRef& sa, uint8_t* direct, uint8_t type_mask);

    // link_type 1: the send address; 2: the link address (re-indexed; refused
    // when another SA owns the new pair). False for an unknown vip or type.
    bool update_sa_link(const ipAddress& vip, uint8_t link_type, const ipAddress& addr, uint16_t port);
    bool set_peer_mac(const ipAddress& vip, const uint8_t mac[6]);
    // Clears direction bits of the vip's SA (a peer link losing one direction).
    bool clear_sa_type(const ipAddress& vip, uint8_t bits);
    bool update_keepalive_seq(const ipAddress& vip, uint32_t seq, bool reply);
    // Re-keys the SA of the link pair to a new vip; refused when another SA
    // owns that vip.
    bool set_sa_vip(const ipAddress& addr, uint16_t port, const ipAddress& vip);

    iteration begin_iterate();
    size_t size() const;

private:
    // Runs `change` on the vip's SA under the table's write lock and the
    // SA's own lock (then renews the index when `reindex`); false for an
    // unknown vip.
    template <typename Fn>
    bool _change_by_vip(const ipAddress& vip, Fn change, bool reindex = false);

    // The packet path's index: each record with its sa_type as of the last
    // change, by vip and by link pair, and the gateway SA.
    struct indexEntry {
        saInfo* rec = nullptr;
        uint8_t sa_type = 0;
    };
    struct lookupIndex {
        lookupIndex() = default;
        lookupIndex(const lookupIndex&) = delete;
        lookupIndex& operator=(const lookupIndex&) = delete;
        ~lookupIndex(); // lets each record go
        std::unordered_map<ipAddress, indexEntry, vipHash, vipEqual> by_vip;
        std::unordered_map<linkKey, indexEntry, linkKeyHash, linkKeyEqual> by_link;
        saInfo* gateway = nullptr;
    };
    // Builds and publishes the index of the records as they are now (under
    // the write lock).
    void _reindex_locked();

    snapshotCell<lookupIndex> index_;
    mutable std::shared_mutex lock_;
    container sas_;             // guarded by lock_
    saInfo* gateway_ = nullptr; // guarded by lock_
    walkingThread iterating_;   // the thread inside an iteration
};
