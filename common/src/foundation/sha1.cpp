#include "foundation/sha1.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string.h>

#include "foundation/byteOrder.h"
#include "foundation/cpuFeatures.h"
#include "foundation/digestBlocks.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SHA1_HAVE_HW 1
#endif

namespace {

inline uint32_t rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

void transform_portable(uint32_t st[5], const uint8_t *p, size_t n)
{
    for (; n; --n, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load_be32(p + 4 * i);
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t wi;
            if (i < 16) {
                wi = w[i];
            } else {
                wi = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
                w[i & 15] = wi;
            }
            uint32_t f, k;
            if (i < 20) {
                f = d ^ (b & (c ^ d));
                k = 0x5a827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (i < 60) {
                f = (b & c) | (d & (b | c));
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            const uint32_t t = rotl(a, 5) + f + e + k + wi;
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
    }
}

#ifdef SHA1_HAVE_HW
#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds with the round function F; W is the message word group, E the
// value sha1nexte produced for it.
#define SHA1_QUAD(F, W)                                                                                      \
    do {                                                                                                     \
        e_in = _mm_sha1nexte_epu32(e_saved, W);                                                              \
        e_saved = abcd;                                                                                      \
        abcd = _mm_sha1rnds4_epu32(abcd, e_in, F);                                                           \
    } while (0)
// Next message group from the four before it: W = msg2(msg1(W-4, W-3) ^ W-2, W-1).
#define SHA1_NEXT(W0, W1, W2, W3) W0 = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(W0, W1), W2), W3)

SHA_TARGET void transform_hw(uint32_t st[5], const uint8_t *p, size_t n)
{
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(st)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(st[4]), 0, 0, 0);
    for (; n; --n, p += 64) {
        const __m128i abcd_start = abcd;
        const __m128i e_start = e0;
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), mask);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)), mask);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)), mask);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)), mask);
        __m128i e_in, e_saved;

        // rounds 0-3
        e_in = _mm_add_epi32(e0, w0);
        e_saved = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e_in, 0);
        SHA1_QUAD(0, w1); // 4-7
        SHA1_QUAD(0, w2); // 8-11
        SHA1_QUAD(0, w3); // 12-15
        SHA1_NEXT(w0, w1, w2, w3);
        SHA1_QUAD(0, w0); // 16-19
        SHA1_NEXT(w1, w2, w3, w0);
        SHA1_QUAD(1, w1); // 20-23
        SHA1_NEXT(w2, w3, w0, w1);
        SHA1_QUAD(1, w2);
        SHA1_NEXT(w3, w0, w1, w2);
        SHA1_QUAD(1, w3);
        SHA1_NEXT(w0, w1, w2, w3);
        SHA1_QUAD(1, w0);
        SHA1_NEXT(w1, w2, w3, w0);
        SHA1_QUAD(1, w1); // 36-39
        SHA1_NEXT(w2, w3, w0, w1);
        SHA1_QUAD(2, w2); // 40-43
        SHA1_NEXT(w3, w0, w1, w2);
        SHA1_QUAD(2, w3);
        SHA1_NEXT(w0, w1, w2, w3);
        SHA1_QUAD(2, w0);
        SHA1_NEXT(w1, w2, w3, w0);
        SHA1_QUAD(2, w1);
        SHA1_NEXT(w2, w3, w0, w1);
        SHA1_QUAD(2, w2); // 56-59
        SHA1_NEXT(w3, w0, w1, w2);
        SHA1_QUAD(3, w3); // 60-63
        SHA1_NEXT(w0, w1, w2, w3);
        SHA1_QUAD(3, w0);
        SHA1_NEXT(w1, w2, w3, w0);
        SHA1_QUAD(3, w1);
        SHA1_NEXT(w2, w3, w0, w1);
        SHA1_QUAD(3, w2);
        SHA1_NEXT(w3, w0, w1, w2);
        SHA1_QUAD(3, w3); // 76-79

        e0 = _mm_sha1nexte_epu32(e_saved, e_start);
        abcd = _mm_add_epi32(abcd, abcd_start);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(st), _mm_shuffle_epi32(abcd, 0x1B));
    st[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}
#undef SHA1_QUAD
#undef SHA1_NEXT
#endif

} // namespace

void sha1::transform(uint32_t st[5], const uint8_t *blocks, size_t count)
{
#ifdef SHA1_HAVE_HW
    if (cpu_features::use_sha_hw()) {
        transform_hw(st, blocks, count);
        return;
    }
#endif
    transform_portable(st, blocks, count);
}

sha1::sha1()
{
    reset();
    std::memset(buffer, 0, sizeof buffer);
    std::memset(digest, 0, sizeof digest);
}

void sha1::reset()
{
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    state[4] = 0xc3d2e1f0;
    count[0] = count[1] = 0;
}

void sha1::update(const void *data, uint32_t length)
{
    digest_blocks_update(state, buffer, count, transform, data, length);
}

void sha1::final()
{
    uint8_t bits[8];
    for (int i = 0; i < 4; ++i) {
        bits[i] = uint8_t(count[1] >> (24 - 8 * i));
        bits[4 + i] = uint8_t(count[0] >> (24 - 8 * i));
    }
    static const uint8_t padding[64] = {0x80};
    const uint32_t index = (count[0] >> 3) & 63;
    update(padding, index < 56 ? 56 - index : 120 - index);
    update(bits, 8);
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k)
            digest[4 * i + k] = uint8_t(state[i] >> (24 - 8 * k));
    explicit_bzero(buffer, sizeof buffer);
    explicit_bzero(state, sizeof state);
    count[0] = count[1] = 0;
}

void sha1::get_hash(uint8_t out[DIGEST_LENGTH]) const
{
    std::memcpy(out, digest, DIGEST_LENGTH);
}

bool sha1::hash_file(const char *path)
{
    if (!path)
        return false;
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path, "rbe"), &std::fclose);
    if (!f)
        return false;
    uint8_t piece[8000];
    size_t got;
    while ((got = std::fread(piece, 1, sizeof piece, f.get())) > 0)
        update(piece, static_cast<uint32_t>(got));
    return true;
}

void sha1::report(std::string &out, int type) const
{
    if (type != 0 && type != 1) {
        out += "Error: Unknown report type!";
        return;
    }
    char text[8];
    for (int i = 0; i < DIGEST_LENGTH; ++i) {
        std::snprintf(text, sizeof text, type == 0 ? "%s%02X" : "%s%u", i ? " " : "", digest[i]);
        out += text;
    }
}

uint8_t *sha1_digest(const void *data, uint32_t length, uint8_t out[sha1::DIGEST_LENGTH])
{
    sha1 s;
    s.update(data, length);
    s.final();
    s.get_hash(out);
    return out;
}
