/*
 * Serves a static table by linear scan; a miss falls through to the extra last row, so the
 * reference is valid for any key.
 */
#include "control/countryInfo.h"

namespace {

const countryRow COUNTRY_ROWS[countryInfo::COUNTRY_COUNT + 1] = {
#include "control/countryTable.inc"
    {0, "未知", "未知", "Unknown"},
};

} // namespace

const countryRow &countryInfo::find(uint32_t key)
{
    for (size_t i = 0; i < COUNTRY_COUNT; ++i)
        if (COUNTRY_ROWS[i].key == key)
            return COUNTRY_ROWS[i];
    return COUNTRY_ROWS[COUNTRY_COUNT];
}

const countryRow *countryInfo::rows()
{
    return COUNTRY_ROWS;
}
