// "asgeo.dat" as read at start: the stamp and whole 26-byte records.
#include <cstdint>
#include <vector>

#include "control/asGeoList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint32_t stamp = 0;
    std::vector<asgeoRecord> records;
    asgeo_parse_file(data, size, stamp, records);
    if (records.size() != (size < 4 ? 0 : (size - 4) / 26))
        __builtin_trap();
    uint8_t again[ASGEO_RECORD_LEN];
    for (size_t i = 0; i < records.size(); ++i) {
        asgeo_encode_record(records[i], again);
        for (size_t k = 0; k < ASGEO_RECORD_LEN; ++k)
            if (again[k] != data[4 + 26 * i + k])
                __builtin_trap(); // the file form round-trips
    }
    return 0;
}
