#pragma once
// Reference counting of the route lists: of any number of equal adds only the
// first changes the routing table, and only the matching last remove takes the
// route out again.
#include <algorithm>
#include <string>

#include "foundation/ipAddress.h"
#include "foundation/logger.h"
#include "os/routeInfo.h"

namespace routeList {

// Logs the outcome of one judgement ("remove no record route" and the record
// line); kept out of line so the template stays small.
void log_judgement(const routeInfo& record, bool found, uint32_t count);

// Decides whether `record` must change the routing table (record.apply) and
// updates the list's counts. The caller holds the list's mutex.
template <class List>
void judge_repetition(List& list, routeInfo& record)
{
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const routeInfo& e) { return route_info_equal(e, record); });
    uint32_t count = 0;
    bool found = it != list.end();
    if (found && !record.remove) {
        count = ++it->ref_count;
        record.apply = 0;
    } else if (found) {
        if (it->ref_count <= 1) {
            record.apply = 1;
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const routeInfo& e) { return route_info_equal(e, record); }),
                       list.end());
            count = 0;
        } else {
            count = --it->ref_count;
            record.apply = 0;
        }
    } else if (!record.remove) {
        record.ref_count = 1;
        record.apply = 1;
        list.push_back(record);
        count = 1;
    } else {
        record.apply = 0;
    }
    log_judgement(record, found, count);
}

}  // namespace routeList
