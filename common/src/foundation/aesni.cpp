/*
 * Runs 16-byte AES blocks on the processor's AES instructions, for ECB, CBC and CFB, and encrypts
 * several CBC chains side by side. The chained modes read the chaining value, work through the
 * blocks and write it back, so a later call can continue the stream. Where blocks do not depend on
 * each other, as in ECB and in CBC and CFB decryption, four go through the rounds together. CBC
 * and CFB encryption need the previous ciphertext first, so cbc_encrypt_lanes gains its speed
 * across separate chains instead. Nothing here tests the processor: the caller does so before the
 * first call.
 */
#include "foundation/aesni.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Enables the instructions for the marked functions alone, so the rest of the program can be built
// for processors without them. Helpers meant to be inlined into these functions need a compatible
// target too.
#define AESNI_TARGET __attribute__((target("aes,sse4.1")))

namespace aesni {
namespace {

// Room for 14 rounds plus the initial key, the longest schedule for a 16-byte block.
struct schedule {
    __m128i k[15];
};

AESNI_TARGET inline void load_keys(schedule &s, const uint8_t *keys, int rounds)
{
    // This is an aligned load and faults on other addresses, so the keys must start on a 16-byte
    // boundary, as hw_enc and hw_dec in aes do.
    for (int i = 0; i <= rounds; ++i)
        s.k[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(keys + 16 * i));
}

// With rounds = 10 this is one xor with k[0], nine full rounds, and a last round without the
// column mix using k[10].
AESNI_TARGET inline __m128i enc1(const schedule &s, int rounds, __m128i x)
{
    x = _mm_xor_si128(x, s.k[0]);
    for (int i = 1; i < rounds; ++i)
        x = _mm_aesenc_si128(x, s.k[i]);
    return _mm_aesenclast_si128(x, s.k[rounds]);
}

// Expects a schedule from make_decrypt_keys; the encryption schedule, even reversed, would give
// wrong output because aesdec needs the inner keys inverse-mixed.
AESNI_TARGET inline __m128i dec1(const schedule &s, int rounds, __m128i x)
{
    x = _mm_xor_si128(x, s.k[0]);
    for (int i = 1; i < rounds; ++i)
        x = _mm_aesdec_si128(x, s.k[i]);
    return _mm_aesdeclast_si128(x, s.k[rounds]);
}

// Four independent blocks through the rounds at once.
template <bool Dec>
AESNI_TARGET inline void crypt4(const schedule &s, int rounds, __m128i &a, __m128i &b, __m128i &c, __m128i &d)
{
    a = _mm_xor_si128(a, s.k[0]);
    b = _mm_xor_si128(b, s.k[0]);
    c = _mm_xor_si128(c, s.k[0]);
    d = _mm_xor_si128(d, s.k[0]);
    // The four instructions of a round do not depend on one another, so the processor can overlap
    // them, and four blocks take much less time than four separate passes. Dec is settled at
    // compile time, so the loop carries no branch for it.
    for (int i = 1; i < rounds; ++i) {
        if constexpr (Dec) {
            a = _mm_aesdec_si128(a, s.k[i]);
            b = _mm_aesdec_si128(b, s.k[i]);
            c = _mm_aesdec_si128(c, s.k[i]);
            d = _mm_aesdec_si128(d, s.k[i]);
        } else {
            a = _mm_aesenc_si128(a, s.k[i]);
            b = _mm_aesenc_si128(b, s.k[i]);
            c = _mm_aesenc_si128(c, s.k[i]);
            d = _mm_aesenc_si128(d, s.k[i]);
        }
    }
    if constexpr (Dec) {
        a = _mm_aesdeclast_si128(a, s.k[rounds]);
        b = _mm_aesdeclast_si128(b, s.k[rounds]);
        c = _mm_aesdeclast_si128(c, s.k[rounds]);
        d = _mm_aesdeclast_si128(d, s.k[rounds]);
    } else {
        a = _mm_aesenclast_si128(a, s.k[rounds]);
        b = _mm_aesenclast_si128(b, s.k[rounds]);
        c = _mm_aesenclast_si128(c, s.k[rounds]);
        d = _mm_aesenclast_si128(d, s.k[rounds]);
    }
}

// Data buffers and chaining values come with no alignment promise, hence the unaligned forms here
// and in st.
AESNI_TARGET inline __m128i ld(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
AESNI_TARGET inline void st(uint8_t *p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

template <bool Dec>
AESNI_TARGET void ecb(const uint8_t *keys, int rounds, const uint8_t *in, uint8_t *out, size_t blocks)
{
    schedule s;
    load_keys(s, keys, rounds);
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64) {
        // All four blocks are loaded before the first store, so in and out may be the same buffer.
        __m128i a = ld(in), b = ld(in + 16), c = ld(in + 32), d = ld(in + 48);
        crypt4<Dec>(s, rounds, a, b, c, d);
        st(out, a);
        st(out + 16, b);
        st(out + 32, c);
        st(out + 48, d);
    }
    // Takes the zero to three blocks left over: seven blocks are one group of four and three
    // single ones.
    for (; blocks; --blocks, in += 16, out += 16)
        st(out, Dec ? dec1(s, rounds, ld(in)) : enc1(s, rounds, ld(in)));
}

} // namespace

// Reverses the round order and applies the inverse column mix to the inner keys. With rounds = 10,
// dec key 0 is enc key 10, dec key 1 is the mixed enc key 9, and dec key 10 is enc key 0. The two
// arrays must not overlap, since enc key 0 is read last, after dec has been written.
AESNI_TARGET void make_decrypt_keys(const uint8_t *enc, uint8_t *dec, int rounds)
{
    st(dec, ld(enc + 16 * rounds));
    for (int i = 1; i < rounds; ++i)
        st(dec + 16 * i, _mm_aesimc_si128(ld(enc + 16 * (rounds - i))));
    st(dec + 16 * rounds, ld(enc));
}

void ecb_encrypt(const uint8_t *keys, int rounds, const uint8_t *in, uint8_t *out, size_t blocks)
{
    ecb<false>(keys, rounds, in, out, blocks);
}

void ecb_decrypt(const uint8_t *keys, int rounds, const uint8_t *in, uint8_t *out, size_t blocks)
{
    ecb<true>(keys, rounds, in, out, blocks);
}

AESNI_TARGET void cbc_encrypt(const uint8_t *keys, int rounds, uint8_t *chain, const uint8_t *in,
                              uint8_t *out, size_t blocks)
{
    schedule s;
    load_keys(s, keys, rounds);
    __m128i iv = ld(chain);
    for (; blocks; --blocks, in += 16, out += 16) {
        // Each input to the cipher needs the ciphertext just produced, so blocks within one chain
        // cannot be overlapped.
        iv = enc1(s, rounds, _mm_xor_si128(iv, ld(in)));
        st(out, iv);
    }
    // Leaves the last ciphertext block for the next call; with no blocks the chain is written back
    // unchanged.
    st(chain, iv);
}

AESNI_TARGET void cbc_decrypt(const uint8_t *keys, int rounds, uint8_t *chain, const uint8_t *in,
                              uint8_t *out, size_t blocks)
{
    schedule s;
    load_keys(s, keys, rounds);
    __m128i iv = ld(chain);
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64) {
        // The ciphertexts stay in registers because each is xored into the following plaintext,
        // and when in == out the stores below overwrite them in memory.
        const __m128i c0 = ld(in), c1 = ld(in + 16), c2 = ld(in + 32), c3 = ld(in + 48);
        __m128i a = c0, b = c1, c = c2, d = c3;
        crypt4<true>(s, rounds, a, b, c, d);
        st(out, _mm_xor_si128(a, iv));
        st(out + 16, _mm_xor_si128(b, c0));
        st(out + 32, _mm_xor_si128(c, c1));
        st(out + 48, _mm_xor_si128(d, c2));
        // Taken from the register, not from in, which may hold plaintext by now.
        iv = c3;
    }
    for (; blocks; --blocks, in += 16, out += 16) {
        const __m128i c0 = ld(in);
        st(out, _mm_xor_si128(dec1(s, rounds, c0), iv));
        iv = c0;
    }
    st(chain, iv);
}

AESNI_TARGET void cfb_encrypt(const uint8_t *keys, int rounds, uint8_t *chain, const uint8_t *in,
                              uint8_t *out, size_t blocks)
{
    schedule s;
    load_keys(s, keys, rounds);
    __m128i iv = ld(chain);
    for (; blocks; --blocks, in += 16, out += 16) {
        // The previous ciphertext is encrypted to make the keystream, and the xor with the text is
        // both the output and the next chaining value.
        iv = _mm_xor_si128(enc1(s, rounds, iv), ld(in));
        st(out, iv);
    }
    st(chain, iv);
}

AESNI_TARGET void cfb_decrypt(const uint8_t *keys, int rounds, uint8_t *chain, const uint8_t *in,
                              uint8_t *out, size_t blocks)
{
    schedule s;
    load_keys(s, keys, rounds);
    __m128i iv = ld(chain);
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64) {
        const __m128i c0 = ld(in), c1 = ld(in + 16), c2 = ld(in + 32), c3 = ld(in + 48);
        // The cipher inputs are the chaining value and the first three ciphertexts, all known in
        // advance, which is why CFB decryption can run four at a time. It uses the forward rounds
        // and the encryption schedule.
        __m128i a = iv, b = c0, c = c1, d = c2;
        crypt4<false>(s, rounds, a, b, c, d);
        st(out, _mm_xor_si128(a, c0));
        st(out + 16, _mm_xor_si128(b, c1));
        st(out + 32, _mm_xor_si128(c, c2));
        st(out + 48, _mm_xor_si128(d, c3));
        iv = c3;
    }
    for (; blocks; --blocks, in += 16, out += 16) {
        const __m128i c0 = ld(in);
        st(out, _mm_xor_si128(enc1(s, rounds, iv), c0));
        iv = c0;
    }
    st(chain, iv);
}

namespace {

// N chains in lockstep, block b of each at step b; a chain that has ended
// rides along on its chaining value and stores nothing.
template <size_t N>
AESNI_TARGET void cbc_lanes_narrow(const schedule &s, int rounds, cbcLane *lanes)
{
    // The lanes' fields in locals: the output stores may alias any byte, so
    // read through the array they would be loaded again at every block.
    const uint8_t *in[N];
    uint8_t *out[N];
    size_t blocks[N];
    __m128i c[N];
    size_t steps = 0;
    for (size_t l = 0; l < N; ++l) {
        in[l] = lanes[l].in;
        out[l] = lanes[l].out;
        blocks[l] = lanes[l].blocks;
        c[l] = ld(lanes[l].chain);
        // The longest chain sets the number of steps. Lanes of 3, 1 and 2 blocks take three steps,
        // and the second lane stores nothing after the first of them.
        if (blocks[l] > steps)
            steps = blocks[l];
    }
    for (size_t b = 0; b < steps; ++b) {
        // The test on blocks[l] also keeps an ended lane from reading past the end of its input.
        __m128i x[N];
#pragma GCC unroll 8
        for (size_t l = 0; l < N; ++l)
            x[l] = _mm_xor_si128(b < blocks[l] ? _mm_xor_si128(c[l], ld(in[l] + 16 * b)) : c[l], s.k[0]);
        for (int r = 1; r < rounds; ++r) {
            const __m128i k = s.k[r];
#pragma GCC unroll 8
            for (size_t l = 0; l < N; ++l)
                x[l] = _mm_aesenc_si128(x[l], k);
        }
#pragma GCC unroll 8
        for (size_t l = 0; l < N; ++l) {
            x[l] = _mm_aesenclast_si128(x[l], s.k[rounds]);
            // An ended lane still goes through the rounds, but its result is dropped, so c[l]
            // stays at its last real ciphertext for the write-back below.
            if (b < blocks[l]) {
                st(out[l] + 16 * b, x[l]);
                c[l] = x[l];
            }
        }
    }
    for (size_t l = 0; l < N; ++l)
        st(lanes[l].chain, c[l]);
}

// These functions need AVX-512 and VAES on top of AES, so they may run only when the caller passes
// wide as true after checking for both.
#define VAES_TARGET __attribute__((target("aes,sse4.1,avx2,avx512f,vaes")))

// Four chains to a 512-bit register, up to eight in two: one instruction
// carries a round of four chains. Places without a live chain run on zero
// text and keep their value.
VAES_TARGET inline __m128i text_of(const uint8_t *const *in, const size_t *blocks, size_t l, size_t b)
{
    // Places without a chain have a null input pointer and zero blocks, so this test also prevents
    // reading through it.
    return b < blocks[l] ? ld(in[l] + 16 * b) : _mm_setzero_si128();
}

// The first argument lands in the lowest 128 bits, so place j matches the index j used when the
// blocks are extracted again.
VAES_TARGET inline __m512i four(__m128i a, __m128i b, __m128i c, __m128i d)
{
    __m512i v = _mm512_zextsi128_si512(a);
    v = _mm512_inserti32x4(v, b, 1);
    v = _mm512_inserti32x4(v, c, 2);
    return _mm512_inserti32x4(v, d, 3);
}

// G is the number of 512-bit registers, so count must not exceed 4 * G, the size of the local
// arrays.
template <size_t G>
VAES_TARGET void cbc_lanes_wide(const uint8_t *keys, int rounds, cbcLane *lanes, size_t count)
{
    __m512i k[15];
    // Each round key is repeated in all four 128-bit places, so one instruction applies it to four
    // chains.
    for (int i = 0; i <= rounds; ++i)
        k[i] = _mm512_maskz_broadcast_i32x4(0xFFFF,
                                            _mm_load_si128(reinterpret_cast<const __m128i *>(keys + 16 * i)));
    // The lanes' fields in locals (see cbc_lanes_narrow); places without a
    // chain have no blocks.
    const uint8_t *in[G * 4] = {};
    uint8_t *out[G * 4] = {};
    size_t blocks[G * 4] = {};
    for (size_t l = 0; l < count; ++l) {
        in[l] = lanes[l].in;
        out[l] = lanes[l].out;
        blocks[l] = lanes[l].blocks;
    }
    size_t steps = 0;
    __m512i c[G];
    for (size_t g = 0; g < G; ++g) {
        __m128i v[4];
        for (size_t j = 0; j < 4; ++j) {
            const size_t l = 4 * g + j;
            v[j] = l < count ? ld(lanes[l].chain) : _mm_setzero_si128();
            if (blocks[l] > steps)
                steps = blocks[l];
        }
        c[g] = four(v[0], v[1], v[2], v[3]);
    }
    for (size_t b = 0; b < steps; ++b) {
        __m512i x[G];
        __mmask8 live[G];
        for (size_t g = 0; g < G; ++g) {
            live[g] = 0;
            for (size_t j = 0; j < 4; ++j) {
                const size_t l = 4 * g + j;
                // The blend below works on 64-bit halves, so every chain owns two mask bits: with
                // chains 0 and 2 live the mask is 0x03 | 0x30 = 0x33.
                if (b < blocks[l])
                    live[g] = __mmask8(live[g] | (3u << (2 * j)));
            }
            x[g] = _mm512_xor_si512(
                _mm512_xor_si512(c[g],
                                 four(text_of(in, blocks, 4 * g, b), text_of(in, blocks, 4 * g + 1, b),
                                      text_of(in, blocks, 4 * g + 2, b), text_of(in, blocks, 4 * g + 3, b))),
                k[0]);
        }
        for (int r = 1; r < rounds; ++r)
            for (size_t g = 0; g < G; ++g)
                x[g] = _mm512_aesenc_epi128(x[g], k[r]);
        for (size_t g = 0; g < G; ++g) {
            x[g] = _mm512_aesenclast_epi128(x[g], k[rounds]);
            // Live chains take the new ciphertext and the others keep their old chaining value,
            // the register form of the test in cbc_lanes_narrow.
            c[g] = _mm512_mask_blend_epi64(live[g], c[g], x[g]);
            const __m128i o[4] = {
                _mm512_maskz_extracti32x4_epi32(0xF, x[g], 0), _mm512_maskz_extracti32x4_epi32(0xF, x[g], 1),
                _mm512_maskz_extracti32x4_epi32(0xF, x[g], 2), _mm512_maskz_extracti32x4_epi32(0xF, x[g], 3)};
            for (size_t j = 0; j < 4; ++j) {
                const size_t l = 4 * g + j;
                if (b < blocks[l])
                    st(out[l] + 16 * b, o[j]);
            }
        }
    }
    for (size_t g = 0; g < G; ++g) {
        const __m128i o[4] = {
            _mm512_maskz_extracti32x4_epi32(0xF, c[g], 0), _mm512_maskz_extracti32x4_epi32(0xF, c[g], 1),
            _mm512_maskz_extracti32x4_epi32(0xF, c[g], 2), _mm512_maskz_extracti32x4_epi32(0xF, c[g], 3)};
        // lanes has only count entries, so the unused places of the last register are not written
        // back.
        for (size_t j = 0; j < 4; ++j)
            if (4 * g + j < count)
                st(lanes[4 * g + j].chain, o[j]);
    }
}

} // namespace

AESNI_TARGET void cbc_encrypt_lanes(const uint8_t *keys, int rounds, cbcLane *lanes, size_t count, bool wide)
{
    schedule s;
    load_keys(s, keys, rounds);
    for (; count != 0;) {
        // The branches below handle at most eight lanes, so CBC_MAX_LANES cannot be raised beyond
        // that without adding to them.
        const size_t n = count < CBC_MAX_LANES ? count : CBC_MAX_LANES;
        // A single chain would leave three quarters of a wide register idle, so it takes the
        // narrow path.
        if (wide && n > 1) {
            // Five lanes or more need the second register; two to four fit into one.
            if (n > 4)
                cbc_lanes_wide<2>(keys, rounds, lanes, n);
            else
                cbc_lanes_wide<1>(keys, rounds, lanes, n);
        } else {
            switch (n) {
            case 1:
                cbc_lanes_narrow<1>(s, rounds, lanes);
                break;
            case 2:
                cbc_lanes_narrow<2>(s, rounds, lanes);
                break;
            case 3:
                cbc_lanes_narrow<3>(s, rounds, lanes);
                break;
            case 4:
                cbc_lanes_narrow<4>(s, rounds, lanes);
                break;
            case 5:
                cbc_lanes_narrow<5>(s, rounds, lanes);
                break;
            case 6:
                cbc_lanes_narrow<6>(s, rounds, lanes);
                break;
            case 7:
                cbc_lanes_narrow<7>(s, rounds, lanes);
                break;
            default:
                cbc_lanes_narrow<8>(s, rounds, lanes);
                break;
            }
        }
        lanes += n;
        count -= n;
    }
}

} // namespace aesni

#else // no AES instructions on this architecture; never called

namespace aesni {
// These empty bodies let callers link on other processors. They leave the output untouched, so the
// hardware path must stay off there.
void make_decrypt_keys(const uint8_t *, uint8_t *, int) {}
void ecb_encrypt(const uint8_t *, int, const uint8_t *, uint8_t *, size_t) {}
void ecb_decrypt(const uint8_t *, int, const uint8_t *, uint8_t *, size_t) {}
void cbc_encrypt(const uint8_t *, int, uint8_t *, const uint8_t *, uint8_t *, size_t) {}
void cbc_decrypt(const uint8_t *, int, uint8_t *, const uint8_t *, uint8_t *, size_t) {}
void cfb_encrypt(const uint8_t *, int, uint8_t *, const uint8_t *, uint8_t *, size_t) {}
void cfb_decrypt(const uint8_t *, int, uint8_t *, const uint8_t *, uint8_t *, size_t) {}
void cbc_encrypt_lanes(const uint8_t *, int, cbcLane *, size_t, bool) {}
} // namespace aesni

#endif
