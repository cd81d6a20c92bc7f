/*
 * Computes SHA-256 over data fed in pieces. A context goes through sha256_init, then sha256_update
 * for each piece, then sha256_final, which pads, writes the digest and wipes the context, so it
 * needs sha256_init again before reuse. Updates compress full 64-byte blocks at once and keep the
 * remainder in the context's block. All compression passes through sha256_transform, which takes
 * the x86 SHA instructions when cpu_features allows them and plain C++ rounds otherwise; both
 * leave the same state.
 */
#include "foundation/sha256.h"

#include <cstring>
#include <string.h>

#include "foundation/byteOrder.h"
#include "foundation/cpuFeatures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SHA256_HAVE_HW 1
#endif

namespace {

// The 16-byte alignment is required by transform_hw, which reads four constants at a time with the
// aligned load _mm_load_si128.
alignas(16) constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie in 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t ror(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

void transform_portable(uint32_t h[8], const uint8_t *p, size_t n)
{
    for (; n; --n, p += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = load_be32(p + 4 * i);
        // Stretches the 16 message words to 64, each from four earlier ones: w[16] comes from
        // w[0], w[1], w[9] and w[14].
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            // g ^ (e & (f ^ g)) takes the bit of f where e has a 1 and the bit of g where it has a
            // 0, without a branch.
            const uint32_t t1 =
                hh + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + (g ^ (e & (f ^ g))) + K[i] + w[i];
            // The last term is the bitwise majority of a, b and c.
            const uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) | (c & (a | b)));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The block's result is added to the state it started from, modulo 2^32, and this sum is
        // the input of the next block.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
}

#ifdef SHA256_HAVE_HW
#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The target attribute enables these instructions for this function alone, so the rest of the file
// still runs on processors without them. Call it only after the processor check.
SHA_TARGET void transform_hw(uint32_t h[8], const uint8_t *p, size_t n)
{
    // Reverses the bytes inside each 32-bit lane, since message words are big-endian and x86 loads
    // are little-endian.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h));        // a b c d
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4)); // e f g h
    // The round instructions want the state as the halves ABEF and CDGH, not in the order a to h,
    // so it is rearranged once here and put back after the last block.
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                                         // c d a b
    state1 = _mm_shuffle_epi32(state1, 0x1B);                                   // h g f e
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                           // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                // CDGH

    for (; n; --n, p += 64) {
        const __m128i save0 = state0, save1 = state1;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), mask);
#pragma GCC unroll 16
        // Each pass does four rounds. w is a ring holding the last 16 schedule words: at g = 5,
        // slot 1 still holds words 4 to 7 and is overwritten with words 20 to 23.
        for (int g = 0; g < 16; ++g) {
            if (g >= 4) {
                // W[g] = msg2(msg1(W[g-4], W[g-3]) + (W[g-2]:W[g-1] >> 4 bytes), W[g-1])
                __m128i x = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
                x = _mm_add_epi32(x, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
                w[g & 3] = _mm_sha256msg2_epu32(x, w[(g + 3) & 3]);
            }
            __m128i msg =
                _mm_add_epi32(w[g & 3], _mm_load_si128(reinterpret_cast<const __m128i *>(K + 4 * g)));
            // One instruction does two rounds with the low two words of msg. After two rounds the
            // old ABEF is the new CDGH, so the two variables swap roles instead of being copied.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            // Moves the upper two words down for the second pair of rounds.
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        }
        state0 = _mm_add_epi32(state0, save0);
        state1 = _mm_add_epi32(state1, save1);
    }

    tmp = _mm_shuffle_epi32(state0, 0x1B);       // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);    // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0); // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);    // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), state1);
}
#endif

} // namespace

// A count of 0 leaves the hash unchanged on both paths; sha256_update relies on this when no whole
// block follows the buffered one.
void sha256_transform(uint32_t hash[8], const uint8_t *blocks, size_t count)
{
#ifdef SHA256_HAVE_HW
    if (cpu_features::use_sha_hw()) {
        transform_hw(hash, blocks, count);
        return;
    }
#endif
    transform_portable(hash, blocks, count);
}

void sha256_init(sha256Context *ctx)
{
    static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    ctx->total = 0;
    ctx->residue = 0;
    std::memset(ctx->block, 0, sizeof ctx->block);
    std::memcpy(ctx->hash, iv, sizeof iv);
}

void sha256_update(sha256Context *ctx, const void *data, size_t length)
{
    // Returning here keeps a null pointer with length 0 away from memcpy.
    if (length == 0)
        return;
    const uint8_t *in = static_cast<const uint8_t *>(data);
    // residue is 0 to 63 between calls, so room is 1 to 64. With residue 60 and length 100, 4
    // bytes complete the buffered block, one whole block is compressed straight from the input, 32
    // bytes stay behind and total grows by 128.
    const size_t room = 64 - ctx->residue;
    if (length < room) {
        std::memcpy(ctx->block + ctx->residue, in, length);
        ctx->residue += static_cast<uint32_t>(length);
        return;
    }
    std::memcpy(ctx->block + ctx->residue, in, room);
    sha256_transform(ctx->hash, ctx->block, 1);
    in += room;
    length -= room;
    const size_t whole = length / 64;
    sha256_transform(ctx->hash, in, whole);
    // The extra 1 counts the buffered block compressed above.
    ctx->total += 64 * (whole + 1);
    in += 64 * whole;
    length -= 64 * whole;
    std::memcpy(ctx->block, in, length);
    ctx->residue = static_cast<uint32_t>(length);
}

void sha256_final(sha256Context *ctx, uint8_t out[SHA256_DIGEST_LENGTH])
{
    // Padding needs one 0x80 byte and an 8-byte length. A residue of 55 just fills one block (55 +
    // 1 + 8 = 64); 56 needs a second.
    const size_t blocks = ctx->residue < 56 ? 1 : 2;
    // total leaves out the bytes still waiting in block, so they are added here.
    const uint64_t bits = (ctx->total + ctx->residue) * 8;
    // Clears what earlier input left behind the residue; this must come before the marker byte and
    // the length are written.
    std::memset(ctx->block + ctx->residue, 0, 64 * blocks - ctx->residue);
    ctx->block[ctx->residue] = 0x80;
    uint8_t *len = ctx->block + 64 * blocks - 8;
    for (int i = 0; i < 8; ++i)
        len[i] = uint8_t(bits >> (56 - 8 * i));
    sha256_transform(ctx->hash, ctx->block, blocks);
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k)
            out[4 * i + k] = uint8_t(ctx->hash[i] >> (24 - 8 * k));
    // Unlike a plain memset, explicit_bzero is not dropped by the optimiser although the context
    // is not read again.
    explicit_bzero(ctx, sizeof *ctx);
}

uint8_t *sha256_digest(const void *data, uint32_t length, uint8_t out[SHA256_DIGEST_LENGTH])
{
    sha256Context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data, length);
    sha256_final(&ctx, out);
    return out;
}
