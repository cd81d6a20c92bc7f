// compress_buffer: round trips, and every failure leaves the caller's
// pointer and length as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "foundation/compressBuffer.h"

TEST(compressBuffer, roundTrip)
{
    // The lengths cover the empty buffer, a single byte, a short text and one above 65535, which
    // no longer fits in 16 bits.
    for (size_t len : {0u, 1u, 100u, 70000u}) {
        std::vector<uint8_t> in(len);
        for (size_t i = 0; i < len; ++i)
            in[i] = static_cast<uint8_t>("<corvane><vip ip=\"10.0.0.1\"/></corvane>"[i % 38]);
        uint8_t *z = nullptr;
        uint32_t zlen = 0;
        ASSERT_TRUE(compress_buffer(in.data(), static_cast<uint32_t>(len), z, zlen, true)) << len;
        // compressBound is zlib's worst case for one-shot compression, so even an input that
        // grows, such as a single byte, must fit within it.
        EXPECT_LE(zlen, compressBound(static_cast<uLong>(len)));
        uint8_t *back = nullptr;
        // The length goes in as the announced output size and comes back as the number of bytes
        // produced.
        uint32_t blen = static_cast<uint32_t>(len);
        ASSERT_TRUE(compress_buffer(z, zlen, back, blen, false)) << len;
        EXPECT_EQ(blen, len);
        // An empty vector may have a null data pointer, so memcmp is skipped at length 0.
        EXPECT_TRUE(len == 0 || std::memcmp(back, in.data(), len) == 0);
        // an announced size larger than the content is fine
        uint8_t *roomy = nullptr;
        uint32_t rlen = static_cast<uint32_t>(len) + 1024;
        ASSERT_TRUE(compress_buffer(z, zlen, roomy, rlen, false));
        EXPECT_EQ(rlen, len);
        // The output buffers belong to the caller, who frees them with delete[].
        delete[] z;
        delete[] back;
        delete[] roomy;
    }
}

TEST(compressBuffer, failuresLeaveCallerUntouched)
{
    const std::string text(5000, 'x');
    uint8_t *z = nullptr;
    uint32_t zlen = 0;
    ASSERT_TRUE(compress_buffer(reinterpret_cast<const uint8_t *>(text.data()), 5000, z, zlen, true));

    std::vector<uint8_t> corrupt(z, z + zlen);
    corrupt[zlen / 2] ^= 0xff;
    struct tcase {
        const char *what;
        const uint8_t *in;
        uint32_t in_len;
        uint32_t announced;
    };
    const uint8_t junk[] = "this is not a zlib stream";
    // One byte short of 5000 is already refused. Cutting three bytes damages only the four-byte
    // Adler-32 trailer of the zlib stream.
    const tcase cases[] = {
        {"announced size too small", z, zlen, 4999}, {"announced size zero", z, zlen, 0},
        {"truncated stream", z, zlen - 3, 5000},     {"corrupt stream", corrupt.data(), zlen, 5000},
        {"not zlib", junk, sizeof junk, 5000},       {"empty input", z, 0, 5000},
    };
    for (const auto &c : cases) {
        // out starts at a local byte, so a call that replaced the pointer before failing shows up
        // in the comparison below.
        uint8_t sentinel = 0;
        uint8_t *out = &sentinel;
        uint32_t len = c.announced;
        EXPECT_FALSE(compress_buffer(c.in, c.in_len, out, len, false)) << c.what;
        EXPECT_EQ(out, &sentinel) << c.what;
        EXPECT_EQ(len, c.announced) << c.what;
    }
    delete[] z;
}
