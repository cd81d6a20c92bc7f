#pragma once
// Reference counting of the route lists: of any number of equal adds only the
// first changes the routing table, and only the matching last remove takes the
// route out again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/ipAddress.h"
#include "foundation/logger.h"
#include "os/routeInfo.h"

// The routes of one list keyed by (table, gateway, netmask, destination), so
// that judging a request costs the same whether the list holds ten routes or
// ten thousand; the routes keep the order of their first add, which is the
// order in which a clean takes them out.
class routeTable {
public:
    using const_iterator = std::list<routeInfo>::const_iterator;

    routeTable() = default;
    routeTable(const routeTable&) = delete; // the index points into the list
    routeTable& operator=(const routeTable&) = delete;

    // The element equal to `record`, or null.
    routeInfo* find(const routeInfo& record);
    // Appends a copy of `record` (no equal element may be present).
    void append(const routeInfo& record);
    // Takes out the element equal to `record`.
    void erase(const routeInfo& record);
    // Every element, in the order of first add; the table is empty afterwards.
    std::vector<routeInfo> take_all();

    size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    const routeInfo& front() const { return order_.front(); }
    const_iterator begin() const { return order_.begin(); }
    const_iterator end() const { return order_.end(); }
    void clear();
    // Key comparisons made by find, append and erase so far: the work of the
    // judgements, counted for the tests of its cost.
    uint64_t comparisons() const { return comparisons_; }

private:
    struct keyHash {
        size_t operator()(const routeInfo* r) const;
    };
    struct keyEqual {
        uint64_t* count;
        bool operator()(const routeInfo* a, const routeInfo* b) const;
    };
    std::list<routeInfo> order_;
    uint64_t comparisons_ = 0;
    std::unordered_map<const routeInfo*, std::list<routeInfo>::iterator, keyHash, keyEqual> index_{
        16, keyHash(), keyEqual{&comparisons_}};
};

namespace routeList {

// Logs the outcome of one judgement ("remove no record route" and the record
// line); kept out of line so the template stays small.
void log_judgement(const routeInfo& record, bool found, uint32_t count);

// Decides whether `record` must change the routing table (record.apply) and
// updates the counts of `store` (find, append, erase as routeTable has them).
// The caller holds the list's mutex.
template <class Store>
void judge_in(Store& store, routeInfo& record)
{
    routeInfo* element = store.find(record);
    const bool found = element != nullptr;
    uint32_t count = 0;
    if (found && !record.remove) {
        count = ++element->ref_count;
        record.apply = 0;
    } else if (found) {
        if (element->ref_count <= 1) {
            record.apply = 1;
            store.erase(record);
        } else {
            count = --element->ref_count;
            record.apply = 0;
        }
    } else if (!record.remove) {
        record.ref_count = 1;
        record.apply = 1;
        store.append(record);
        count = 1;
    } else {
        record.apply = 0;
    }
    log_judgement(record, found, count);
}

inline void judge_repetition(routeTable& table, routeInfo& record)
{
    judge_in(table, record);
}

// The same over a plain sequence (a linear search), for callers that hold a
// handful of routes.
template <class List>
void judge_repetition(List& list, routeInfo& record)
{
    struct sequence {
        List& list;
        routeInfo* find(const routeInfo& r)
        {
            auto it = std::find_if(list.begin(), list.end(),
                                   [&](const routeInfo& e) { return route_info_equal(e, r); });
            return it == list.end() ? nullptr : &*it;
        }
        void append(const routeInfo& r) { list.push_back(r); }
        void erase(const routeInfo& r)
        {
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const routeInfo& e) { return route_info_equal(e, r); }),
                       list.end());
        }
    } store{list};
    judge_in(store, record);
}

} // namespace routeList
