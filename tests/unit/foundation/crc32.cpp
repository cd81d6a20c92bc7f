// CRC-32 of the protocol headers: the standard check values and the
// big-endian byte order the headers carry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/crc32.h"

TEST(crc32, checkValuesAndByteOrder)
{
    struct tcase {
        const char *text;
        uint32_t crc;
    };
    const tcase cases[] = {
        {"", 0x00000000},
        {"a", 0xe8b7be43},
        {"abc", 0x352441c2},
        {"123456789", 0xcbf43926},
        {"The quick brown fox jumps over the lazy dog", 0x414fa339},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(crc32_table(c.text, std::strlen(c.text)), c.crc) << c.text;
        uint8_t be[4];
        crc32_store_be(c.text, std::strlen(c.text), be);
        EXPECT_EQ(be[0], uint8_t(c.crc >> 24)) << c.text;
        EXPECT_EQ(be[1], uint8_t(c.crc >> 16)) << c.text;
        EXPECT_EQ(be[2], uint8_t(c.crc >> 8)) << c.text;
        EXPECT_EQ(be[3], uint8_t(c.crc)) << c.text;
    }
    // The header of a packet carrying "abc" holds 35 24 41 C2.
    uint8_t be[4];
    crc32_store_be("abc", 3, be);
    EXPECT_EQ(std::memcmp(be, "\x35\x24\x41\xc2", 4), 0);
}
