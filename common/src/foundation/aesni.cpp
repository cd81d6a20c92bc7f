#include "foundation/aesni.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define AESNI_TARGET __attribute__((target("aes,sse4.1")))

namespace aesni {
namespace {

struct schedule {
    __m128i k[15];
};

AESNI_TARGET inline void load_keys(schedule &s, const uint8_t *keys, int rounds)
{
    for (int i = 0; i <= rounds; ++i)
        s.k[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(keys + 16 * i));
}

AESNI_TARGET inline __m128i enc1(const schedule &s, int rounds, __m128i x)
{
    x = _mm_xor_si128(x, s.k[0]);
    for (int i = 1; i < rounds; ++i)
        x = _mm_aesenc_si128(x, s.k[i]);
    return _mm_aesenclast_si128(x, s.k[rounds]);
}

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
        __m128i a = ld(in), b = ld(in + 16), c = ld(in + 32), d = ld(in + 48);
        crypt4<Dec>(s, rounds, a, b, c, d);
        st(out, a);
        st(out + 16, b);
        st(out + 32, c);
        st(out + 48, d);
    }
    for (; blocks; --blocks, in += 16, out += 16)
        st(out, Dec ? dec1(s, rounds, ld(in)) : enc1(s, rounds, ld(in)));
}

} // namespace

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
        iv = enc1(s, rounds, _mm_xor_si128(iv, ld(in)));
        st(out, iv);
    }
    st(chain, iv);
}

AESNI_TARGET void cbc_decrypt(const uint8_t *keys, int rounds, uint8_t *chain, const uint8_t *in,
                              uint8_t *out, size_t blocks)
{
    schedule s;
    load_keys(s, keys, rounds);
    __m128i iv = ld(chain);
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64) {
        const __m128i c0 = ld(in), c1 = ld(in + 16), c2 = ld(in + 32), c3 = ld(in + 48);
        __m128i a = c0, b = c1, c = c2, d = c3;
        crypt4<true>(s, rounds, a, b, c, d);
        st(out, _mm_xor_si128(a, iv));
        st(out + 16, _mm_xor_si128(b, c0));
        st(out + 32, _mm_xor_si128(c, c1));
        st(out + 48, _mm_xor_si128(d, c2));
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

} // namespace aesni

#else // no AES instructions on this architecture; never called

namespace aesni {
void make_decrypt_keys(const uint8_t *, uint8_t *, int) {}
void ecb_encrypt(const uint8_t *, int, const uint8_t *, uint8_t *, size_t) {}
void ecb_decrypt(const uint8_t *, int, const uint8_t *, uint8_t *, size_t) {}
void cbc_encrypt(const uint8_t *, int, uint8_t *, const uint8_t *, uint8_t *, size_t) {}
void cbc_decrypt(const uint8_t *, int, uint8_t *, const uint8_t *, uint8_t *, size_t) {}
void cfb_encrypt(const uint8_t *, int, uint8_t *, const uint8_t *, uint8_t *, size_t) {}
void cfb_decrypt(const uint8_t *, int, uint8_t *, const uint8_t *, uint8_t *, size_t) {}
} // namespace aesni

#endif
