/*
 * Computes MD5 digests, in pieces or in one call, and parses digests given as hex text. Input
 * passes through update() to digest_blocks_update, which works on the object's state, buffer and
 * count and is handed transform as the compression step. finalize() pads the message, stores the
 * digest bytes and sets the flag that digest() and hexdigest() check. A new object is ready for
 * input; a finalized one needs init() before another message.
 */
#include "foundation/md5.h"

#include <cstdio>
#include <cstring>
#include <string.h>

#include "foundation/digestBlocks.h"

namespace {

// n must be 1 to 31, since n = 0 would shift a 32-bit value by 32, which is undefined; the steps
// below pass 4 to 23.
inline uint32_t rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Building the word from single bytes works at any alignment and host byte order: 01 02 03 04
// gives 0x04030201.
inline uint32_t load_le(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

constexpr uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

} // namespace

void md5::transform(uint32_t st[4], const uint8_t *p, size_t n)
{
    for (; n; --n, p += 64) {
        uint32_t x[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i)
            x[i] = load_le(p + 4 * i);
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
// NOLINTNEXTLINE(bugprone-macro-parentheses): a and b are the state words by name, assigned to
#define MD5_STEP(f, a, b, c, d, k, s, i) a = b + rotl(a + f(b, c, d) + x[k] + K[i], s)
// Takes the bit of y where x is 1 and the bit of z where x is 0: for x = 1 it is z ^ y ^ z = y.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#pragma GCC unroll 4
        // The words are not moved after a step; each call shifts their roles by one place instead,
        // so after four steps each has been replaced once and the names line up again.
        for (int i = 0; i < 16; i += 4) {
            MD5_STEP(MD5_F, a, b, c, d, i, 7, i);
            MD5_STEP(MD5_F, d, a, b, c, i + 1, 12, i + 1);
            MD5_STEP(MD5_F, c, d, a, b, i + 2, 17, i + 2);
            MD5_STEP(MD5_F, b, c, d, a, i + 3, 22, i + 3);
        }
#pragma GCC unroll 4
        for (int i = 16; i < 32; i += 4) {
            // The word index wraps modulo 16: i = 16 gives words 1, 6, 11 and 0, and the next pass
            // starts at 5.
            MD5_STEP(MD5_G, a, b, c, d, (5 * i + 1) & 15, 5, i);
            MD5_STEP(MD5_G, d, a, b, c, (5 * i + 6) & 15, 9, i + 1);
            MD5_STEP(MD5_G, c, d, a, b, (5 * i + 11) & 15, 14, i + 2);
            MD5_STEP(MD5_G, b, c, d, a, (5 * i + 16) & 15, 20, i + 3);
        }
#pragma GCC unroll 4
        for (int i = 32; i < 48; i += 4) {
            MD5_STEP(MD5_H, a, b, c, d, (3 * i + 5) & 15, 4, i);
            MD5_STEP(MD5_H, d, a, b, c, (3 * i + 8) & 15, 11, i + 1);
            MD5_STEP(MD5_H, c, d, a, b, (3 * i + 11) & 15, 16, i + 2);
            MD5_STEP(MD5_H, b, c, d, a, (3 * i + 14) & 15, 23, i + 3);
        }
#pragma GCC unroll 4
        for (int i = 48; i < 64; i += 4) {
            MD5_STEP(MD5_I, a, b, c, d, (7 * i) & 15, 6, i);
            MD5_STEP(MD5_I, d, a, b, c, (7 * i + 7) & 15, 10, i + 1);
            MD5_STEP(MD5_I, c, d, a, b, (7 * i + 14) & 15, 15, i + 2);
            MD5_STEP(MD5_I, b, c, d, a, (7 * i + 21) & 15, 21, i + 3);
        }
#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
    }
}

md5::md5()
{
    init();
}

md5::md5(const std::string &text)
{
    init();
    update(text.data(), static_cast<uint32_t>(text.size()));
    finalize();
}

// Also restarts a finalized object: with the flag left set, finalize() would return at once and
// keep the previous digest.
void md5::init()
{
    finalized = 0;
    count[0] = count[1] = 0;
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    std::memset(buffer, 0, sizeof buffer);
    std::memset(digest_bytes, 0, sizeof digest_bytes);
}

void md5::update(const void *data, uint32_t length)
{
    digest_blocks_update(state, buffer, count, transform, data, length);
}

md5 &md5::finalize()
{
    if (finalized)
        return *this;
    // The length is saved before padding, because the update() calls below count the padding too.
    // It goes low byte first: a 3-byte message has 24 bits, so 0x18 and seven zero bytes.
    uint8_t bits[8];
    for (int i = 0; i < 4; ++i) {
        bits[i] = uint8_t(count[0] >> (8 * i));
        bits[4 + i] = uint8_t(count[1] >> (8 * i));
    }
    static const uint8_t padding[64] = {0x80};
    const uint32_t index = (count[0] >> 3) & 63;
    // Fills up to byte 56 of a block, leaving 8 for the length. The 0x80 byte must fit as well, so
    // index 55 takes 1 byte, while index 56 takes 64 and runs into another block.
    update(padding, index < 56 ? 56 - index : 120 - index);
    update(bits, 8);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k)
            digest_bytes[4 * i + k] = uint8_t(state[i] >> (8 * k));
    explicit_bzero(buffer, sizeof buffer);
    count[0] = count[1] = 0;
    finalized = 1;
    return *this;
}

void md5::digest(uint8_t out[DIGEST_LENGTH]) const
{
    if (finalized)
        std::memcpy(out, digest_bytes, DIGEST_LENGTH);
    else
        std::memset(out, 0, DIGEST_LENGTH);
}

std::string md5::hexdigest() const
{
    if (!finalized)
        return {};
    char text[2 * DIGEST_LENGTH + 1];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands at text[32], hence the extra byte.
    for (int i = 0; i < DIGEST_LENGTH; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", digest_bytes[i]);
    return std::string(text, 2 * DIGEST_LENGTH);
}

uint8_t *md5_digest(const void *data, uint32_t length, uint8_t out[md5::DIGEST_LENGTH])
{
    md5 m;
    m.update(data, length);
    m.finalize().digest(out);
    return out;
}

namespace {

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool md5_from_hex(const char *text, size_t length, uint8_t out[md5::DIGEST_LENGTH])
{
    if (length != 2 * md5::DIGEST_LENGTH)
        return false;
    // Decoding goes to a local array first, so a bad digit halfway through cannot leave out partly
    // written.
    uint8_t bytes[md5::DIGEST_LENGTH];
    for (int i = 0; i < md5::DIGEST_LENGTH; ++i) {
        const int hi = hex_digit_value(text[2 * i]);
        const int lo = hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    std::memcpy(out, bytes, sizeof bytes);
    return true;
}
