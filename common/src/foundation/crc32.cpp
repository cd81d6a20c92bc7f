/*
 * Computes a CRC-32 with zlib and stores it high byte first on any host: 0x12345678 becomes 12 34
 * 56 78.
 */
#include "foundation/crc32.h"

#include <zlib.h>

uint32_t crc32_table(const void *data, size_t length)
{
    // With no bytes to read, data is not touched and may be null.
    if (length == 0)
        return 0;
    return static_cast<uint32_t>(crc32_z(0, static_cast<const Bytef *>(data), length));
}

void crc32_store_be(const void *data, size_t length, uint8_t out[4])
{
    const uint32_t crc = crc32_table(data, length);
    out[0] = uint8_t(crc >> 24);
    out[1] = uint8_t(crc >> 16);
    out[2] = uint8_t(crc >> 8);
    out[3] = uint8_t(crc);
}
