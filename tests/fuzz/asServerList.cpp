// The AS server list of command 12, and what the log-on does with it: the
// records replace the geo list, which is re-sorted around the first one.
#include <cstdint>
#include <vector>

#include "control/asGeoList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint32_t stamp = 0;
    std::vector<asgeoRecord> records;
    bool ok = as_parse_server_list(data, size, stamp, records);
    if (ok != (size >= 5 && (size - 4) % 26 == 0) || records.size() != (ok ? (size - 4) / 26 : 0))
        __builtin_trap();
    asGeoList list; // not attached: resort writes no file
    for (const auto &r : records)
        list.add(r.address, r.port, r.latitude, r.longitude);
    if (!records.empty())
        list.resort(stamp, records.front().address, records.front().port);
    for (const auto &r : list.records())
        if (r.distance > 20037509u)
            __builtin_trap(); // never more than half the circumference
    return 0;
}
