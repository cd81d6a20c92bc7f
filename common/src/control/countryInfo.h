#pragma once
// The built-in country table: one row for each country or territory of
// ISO 3166-1 (in the order of the alpha-2 codes), then a default row.

#include <bit>
#include <cstddef>
#include <cstdint>

// The key of a row: its bytes in memory are 0, then the three upper-case
// letters of the alpha-3 code.
constexpr uint32_t COUNTRY_KEY(const char (&a3)[4])
{
    uint8_t b[4] = {0, static_cast<uint8_t>(a3[0]), static_cast<uint8_t>(a3[1]), static_cast<uint8_t>(a3[2])};
    if constexpr (std::endian::native == std::endian::little)
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    else
        return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

struct countryRow {
    uint32_t key;
    char name_zh_cn[50]; // UTF-8, zero-padded
    char name_zh_tw[50];
    char name_en[52];
};
static_assert(sizeof(countryRow) == 156, "a row is 156 bytes");

class countryInfo {
public:
    static constexpr size_t COUNTRY_COUNT = 249;

    // The row with that key, else the default row ("Unknown").
    static const countryRow &find(uint32_t key);
    // Every row, the default row last (COUNTRY_COUNT + 1 rows).
    static const countryRow *rows();
};
