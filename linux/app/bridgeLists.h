#pragma once
// The bridge's list and history queries: networks and devices filtered by a
// case-insensitive regular expression, and a page of the event history. No
// GTK: the replies are built from the data centre alone.

#include <cstdint>
#include <string>
#include <vector>

#include "FJson.h"
#include "backend/dataCenter.h"

namespace bridgeLists {

// Kind mask bits of getDevices.
constexpr uint32_t MASK_DEVICES = 1, MASK_SMARTNODES = 2, MASK_GATEWAYS = 4;

// {"total", "data": [{"id","name","owner","current"}]}. The current network is
// always listed; an invalid filter acts as the empty one.
FJson getNetworks(const std::string &current_id, const std::vector<app::networkRecord> &list,
                  const std::string &filter);
// {"total", "matched", "devices", "smartnodes", "gateways"}; empty lists are
// null. "total" counts the kinds asked for, "matched" the rows the filter
// leaves (devices, then supernodes, then gateways). With a count, only the
// rows first..first+count-1 of those are listed (the rows a windowed list
// shows); without, all.
FJson getDevices(const std::vector<app::deviceRecord> &list, const std::string &filter, uint32_t mask,
                 uint32_t first = 0, uint32_t count = 0);
// {"events": [{"ts","event"}], "prev", "next"}, computed without wrapping.
FJson getEventHistory(const std::vector<app::dataCenter::eventRecord> &events, int32_t direction,
                      uint32_t time, uint32_t per_page);

} // namespace bridgeLists
