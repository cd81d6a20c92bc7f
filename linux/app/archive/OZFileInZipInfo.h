#pragma once
// What the central directory says about one entry.

#include <cstdint>
#include <ctime>
#include <string>

struct OZFileInZipInfo {
    std::string name;
    uint64_t length = 0; // uncompressed size
    int level = 0;       // 0 stored; else from flag bits 1-2: -1 default, 9 best, 1 fastest
    bool crypted = false;
    uint64_t size = 0; // compressed size (with the 12-byte encryption header)
    time_t date = 0;
    uint32_t crc32 = 0;
};
