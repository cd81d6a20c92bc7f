#pragma once
// The CRC-32 of the protocol headers: zlib's crc32 (reflected polynomial
// 0xEDB88320, initial value all ones, final complement), carried big-endian.

#include <cstddef>
#include <cstdint>

uint32_t crc32_table(const void *data, size_t length);

// The CRC-32 of the data written as four big-endian bytes at out.
void crc32_store_be(const void *data, size_t length, uint8_t out[4]);
