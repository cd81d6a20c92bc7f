#include "foundation/ecdh.h"

#include <atomic>
#include <cstring>

#include "foundation/randomBytes.h"

namespace {

// ---- numbers: seven 32-bit words, least significant first ----

constexpr int W = 7;
struct fe {
    uint32_t w[W];
};

constexpr fe P = {{0x00000001, 0x00000000, 0x00000000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}};
constexpr fe B = {{0x2355FFB4, 0x270B3943, 0xD7BFD8BA, 0x5044B0B7, 0xF5413256, 0x0C04B3AB, 0xB4050A85}};
constexpr fe GX = {{0x115C1D21, 0x343280D6, 0x56C21122, 0x4A03C1D3, 0x321390B9, 0x6BB4BF7F, 0xB70E0CBD}};
constexpr fe GY = {{0x85007E34, 0x44D58199, 0x5A074764, 0xCD4375A0, 0x4C22DFE6, 0xB5F723FB, 0xBD376388}};
constexpr fe N = {{0x5C5C2A3D, 0x13DD2945, 0xE0B8F03E, 0xFFFF16A2, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}};

bool is_zero(const fe &a)
{
    uint32_t acc = 0;
    for (uint32_t v : a.w)
        acc |= v;
    return acc == 0;
}

// -1, 0, 1 as a is below, equal to or above b.
int cmp(const fe &a, const fe &b)
{
#pragma GCC unroll 8
    for (int i = W - 1; i >= 0; --i) {
        if (a.w[i] != b.w[i])
            return a.w[i] < b.w[i] ? -1 : 1;
    }
    return 0;
}

// r = a + b; the carry out of 224 bits.
uint32_t add_raw(fe &r, const fe &a, const fe &b)
{
    uint64_t c = 0;
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) {
        c += uint64_t(a.w[i]) + b.w[i];
        r.w[i] = uint32_t(c);
        c >>= 32;
    }
    return uint32_t(c);
}

// r = a - b; the borrow out of 224 bits.
uint32_t sub_raw(fe &r, const fe &a, const fe &b)
{
    int64_t c = 0;
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) {
        c += int64_t(a.w[i]) - int64_t(b.w[i]);
        r.w[i] = uint32_t(c);
        c >>= 32;
    }
    return uint32_t(c & 1);
}

void fe_from_be(fe &r, const uint8_t *p)
{
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) {
        const uint8_t *q = p + 4 * (W - 1 - i);
        r.w[i] = (uint32_t(q[0]) << 24) | (uint32_t(q[1]) << 16) | (uint32_t(q[2]) << 8) | q[3];
    }
}

void fe_to_be(uint8_t *p, const fe &a)
{
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) {
        uint8_t *q = p + 4 * (W - 1 - i);
        q[0] = uint8_t(a.w[i] >> 24);
        q[1] = uint8_t(a.w[i] >> 16);
        q[2] = uint8_t(a.w[i] >> 8);
        q[3] = uint8_t(a.w[i]);
    }
}

// ---- arithmetic modulo p = 2^224 - 2^96 + 1; inputs below p ----

// r = a when mask is 0, b when mask is all ones.
inline void select(fe &r, const fe &a, const fe &b, uint32_t mask)
{
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i)
        r.w[i] = a.w[i] ^ (mask & (a.w[i] ^ b.w[i]));
}

// Brings a value below 2p (with its carry out of 224 bits) below p, without
// a branch on the value.
inline void reduce_once(fe &r, uint32_t carry)
{
    fe t;
    const uint32_t borrow = sub_raw(t, r, P);
    // subtract when the value carried past 2^224 or is not below p
    select(r, r, t, 0u - (carry | (borrow ^ 1u)));
}

void mod_add(fe &r, const fe &a, const fe &b)
{
    const uint32_t carry = add_raw(r, a, b);
    reduce_once(r, carry);
}

void mod_sub(fe &r, const fe &a, const fe &b)
{
    const uint32_t borrow = sub_raw(r, a, b);
    fe masked;
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i)
        masked.w[i] = P.w[i] & (0u - borrow);
    add_raw(r, r, masked);
}

void mod_half(fe &r, const fe &a)
{
    fe t = a;
    uint32_t top = 0;
    if (t.w[0] & 1)
        top = add_raw(t, t, P);
#pragma GCC unroll 8
    for (int i = 0; i < W - 1; ++i)
        r.w[i] = (t.w[i] >> 1) | (t.w[i + 1] << 31);
    r.w[W - 1] = (t.w[W - 1] >> 1) | (top << 31);
}

// Reduces a 448-bit product with the fast reduction for this prime:
// r = s1 + s2 + s3 - s4 - s5, then 2^224 folded back as 2^96 - 1.
void reduce(fe &r, const uint32_t c[2 * W])
{
    int64_t t[W];
    t[0] = int64_t(c[0]) - c[7] - c[11];
    t[1] = int64_t(c[1]) - c[8] - c[12];
    t[2] = int64_t(c[2]) - c[9] - c[13];
    t[3] = int64_t(c[3]) + c[7] + c[11] - c[10];
    t[4] = int64_t(c[4]) + c[8] + c[12] - c[11];
    t[5] = int64_t(c[5]) + c[9] + c[13] - c[12];
    t[6] = int64_t(c[6]) + c[10] - c[13];
    int64_t carry = 0;
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) {
        carry += t[i];
        r.w[i] = uint32_t(carry);
        carry >>= 32;
    }
    while (carry != 0) {
        const int64_t k = carry;
        carry = 0;
#pragma GCC unroll 8
        for (int i = 0; i < W; ++i) {
            carry += int64_t(r.w[i]);
            if (i == 0)
                carry -= k;
            else if (i == 3)
                carry += k;
            r.w[i] = uint32_t(carry);
            carry >>= 32;
        }
    }
    reduce_once(r, 0);
}

void mod_mul(fe &r, const fe &a, const fe &b)
{
#if defined(__SIZEOF_INT128__)
    // 64-bit limbs for the product, 32-bit words for the reduction.
    using u128 = unsigned __int128;
    const uint64_t x[4] = {a.w[0] | uint64_t(a.w[1]) << 32, a.w[2] | uint64_t(a.w[3]) << 32,
                           a.w[4] | uint64_t(a.w[5]) << 32, a.w[6]};
    const uint64_t y[4] = {b.w[0] | uint64_t(b.w[1]) << 32, b.w[2] | uint64_t(b.w[3]) << 32,
                           b.w[4] | uint64_t(b.w[5]) << 32, b.w[6]};
    uint64_t t[8] = {};
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
        uint64_t carry = 0;
#pragma GCC unroll 8
        for (int j = 0; j < 4; ++j) {
            const u128 cur = u128(x[i]) * y[j] + t[i + j] + carry;
            t[i + j] = uint64_t(cur);
            carry = uint64_t(cur >> 64);
        }
        t[i + 4] = carry;
    }
    uint32_t c[2 * W];
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) {
        c[2 * i] = uint32_t(t[i]);
        c[2 * i + 1] = uint32_t(t[i] >> 32);
    }
#else
    uint32_t c[2 * W] = {};
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) {
        uint64_t carry = 0;
#pragma GCC unroll 8
        for (int j = 0; j < W; ++j) {
            const uint64_t cur = uint64_t(a.w[i]) * b.w[j] + c[i + j] + carry;
            c[i + j] = uint32_t(cur);
            carry = cur >> 32;
        }
        c[i + W] = uint32_t(carry);
    }
#endif
    reduce(r, c);
}

void mod_sqr(fe &r, const fe &a)
{
    mod_mul(r, a, a);
}

void mod_sqr_n(fe &r, const fe &a, int n)
{
    r = a;
    for (int i = 0; i < n; ++i)
        mod_sqr(r, r);
}

// a^(p-2) = a^(2^224 - 2^96 - 1): the inverse for a != 0, and 0 for 0. The
// chain builds a^(2^k - 1) for growing k: 223 squarings and 11 products.
void mod_inv(fe &r, const fe &a)
{
    fe x2, x3, x6, x12, x24, x48, x96, x120, x126, x127, t;
    mod_sqr(t, a);
    mod_mul(x2, t, a);
    mod_sqr(t, x2);
    mod_mul(x3, t, a);
    mod_sqr_n(t, x3, 3);
    mod_mul(x6, t, x3);
    mod_sqr_n(t, x6, 6);
    mod_mul(x12, t, x6);
    mod_sqr_n(t, x12, 12);
    mod_mul(x24, t, x12);
    mod_sqr_n(t, x24, 24);
    mod_mul(x48, t, x24);
    mod_sqr_n(t, x48, 48);
    mod_mul(x96, t, x48);
    mod_sqr_n(t, x96, 24);
    mod_mul(x120, t, x24);
    mod_sqr_n(t, x120, 6);
    mod_mul(x126, t, x6);
    mod_sqr(t, x126);
    mod_mul(x127, t, a);
    mod_sqr_n(t, x127, 97);
    mod_mul(r, t, x96);
}

// ---- co-Z point arithmetic (Jacobian points sharing one Z) ----

// (X, Y) with Z = z, from the affine or co-Z value: X *= z^2, Y *= z^3.
void apply_z(fe &x, fe &y, const fe &z)
{
    fe t;
    mod_sqr(t, z);
    mod_mul(x, x, t);
    mod_mul(t, t, z);
    mod_mul(y, y, t);
}

// Doubles (X, Y, Z) in place for a = -3, in the representation scaled by 1/2:
// M = 3/2 (X - Z^2)(X + Z^2), S = X Y^2, X' = M^2 - 2S, Y' = M(S - X') - Y^4, Z' = YZ.
void double_jacobian(fe &x, fe &y, fe &z)
{
    if (is_zero(z))
        return;
    fe zz, a, b, m, yy, s, x3, y3;
    mod_sqr(zz, z);
    mod_sub(a, x, zz);
    mod_add(b, x, zz);
    mod_mul(m, a, b);
    mod_add(a, m, m);
    mod_add(m, a, m);
    mod_half(m, m);
    mod_sqr(yy, y);
    mod_mul(s, x, yy);
    mod_sqr(x3, m);
    mod_sub(x3, x3, s);
    mod_sub(x3, x3, s);
    mod_sub(a, s, x3);
    mod_mul(y3, m, a);
    mod_sqr(yy, yy);
    mod_sub(y3, y3, yy);
    mod_mul(z, y, z);
    x = x3;
    y = y3;
}

// From affine P: (x1, y1) = 2P and (x2, y2) = P with one Z (z, updated).
void initial_double(fe &x1, fe &y1, fe &x2, fe &y2, fe &z)
{
    x2 = x1;
    y2 = y1;
    apply_z(x1, y1, z);
    double_jacobian(x1, y1, z);
    apply_z(x2, y2, z);
}

// Co-Z addition: in P = (x1, y1), Q = (x2, y2); out (x2, y2) = P + Q and
// (x1, y1) = P under the new common Z (which grew by x2 - x1).
void xycz_add(fe &x1, fe &y1, fe &x2, fe &y2)
{
    fe t5, a, d;
    mod_sub(t5, x2, x1);
    mod_sqr(a, t5);      // A = (x2 - x1)^2
    mod_mul(x1, x1, a);  // B = x1 A
    mod_mul(x2, x2, a);  // C = x2 A
    mod_sub(y2, y2, y1); // y2 - y1
    mod_sqr(d, y2);      // D
    mod_sub(d, d, x1);
    mod_sub(d, d, x2);   // x3 = D - B - C
    mod_sub(x2, x2, x1); // C - B
    mod_mul(y1, y1, x2); // E = y1 (C - B)
    mod_sub(x2, x1, d);  // B - x3
    mod_mul(y2, y2, x2);
    mod_sub(y2, y2, y1); // y3
    x2 = d;
}

// Co-Z addition and subtraction: in P = (x1, y1), Q = (x2, y2); out
// (x2, y2) = P + Q and (x1, y1) = P - Q under one new Z.
void xycz_addc(fe &x1, fe &y1, fe &x2, fe &y2)
{
    fe t5, t6, t7, a;
    mod_sub(t5, x2, x1);
    mod_sqr(a, t5);      // A
    mod_mul(x1, x1, a);  // B
    mod_mul(x2, x2, a);  // C
    mod_add(t5, y2, y1); // y2 + y1
    mod_sub(y2, y2, y1); // y2 - y1
    mod_sub(t6, x2, x1); // C - B
    mod_mul(y1, y1, t6); // E
    mod_add(t6, x1, x2); // B + C
    mod_sqr(x2, y2);
    mod_sub(x2, x2, t6); // x3 = (y2 - y1)^2 - B - C
    mod_sub(t7, x1, x2); // B - x3
    mod_mul(y2, y2, t7);
    mod_sub(y2, y2, y1); // y3
    mod_sqr(t7, t5);
    mod_sub(t7, t7, t6); // x3' = (y2 + y1)^2 - B - C
    mod_sub(t6, t7, x1); // x3' - B
    mod_mul(t6, t6, t5);
    mod_sub(y1, t6, y1); // y3'
    x1 = t7;
}

inline void cswap(fe &a, fe &b, uint32_t swap)
{
    const uint32_t mask = 0u - swap;
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) {
        const uint32_t t = mask & (a.w[i] ^ b.w[i]);
        a.w[i] ^= t;
        b.w[i] ^= t;
    }
}

// k P with a Montgomery ladder over the fixed 225 bits of the regularised
// scalar (k + n, or k + 2n when k + n stays below 2^224: the top bit 224 is
// then always set and is the ladder's start). z randomises the projective
// representation. The result is (0, 0) for the point at infinity. The co-Z
// formulas cannot pass through infinity, which the ladder meets for exactly
// three scalars of the range: 1, n - 2 and n - 1. They too give (0, 0), so
// key generation discards them like an out-of-range draw and key agreement
// reports failure (never a wrong secret).
void point_mult(fe &rx, fe &ry, const fe &px, const fe &py, const fe &k, const fe &z0)
{
    fe k1, k2;
    const uint32_t carry = add_raw(k1, k, N);
    add_raw(k2, k1, N);
    // take k1 when k + n carried, else k2
    fe s = k2;
    cswap(s, k1, carry);

    fe x[2], y[2], z = z0;
    x[1] = px;
    y[1] = py;
    initial_double(x[1], y[1], x[0], y[0], z); // R1 = 2P, R0 = P
    uint32_t nb = 0;
    for (int i = 223; i > 0; --i) {
        // With bit b: R(1-b) = R0 + R1 and R(b) = 2 R(b). Swap so that the
        // pair always runs as (R[1-nb], R[nb]) through fixed registers.
        nb = 1u ^ ((s.w[i / 32] >> (i % 32)) & 1u);
        cswap(x[0], x[1], nb);
        cswap(y[0], y[1], nb);
        xycz_addc(x[1], y[1], x[0], y[0]);
        xycz_add(x[0], y[0], x[1], y[1]);
        cswap(x[0], x[1], nb);
        cswap(y[0], y[1], nb);
    }
    nb = 1u ^ (s.w[0] & 1u);
    cswap(x[0], x[1], nb);
    cswap(y[0], y[1], nb);
    xycz_addc(x[1], y[1], x[0], y[0]);
    cswap(x[0], x[1], nb);
    cswap(y[0], y[1], nb);

    // The final 1/Z: R(1-nb) is now +-P, whose affine coordinates are known,
    // so 1/Z of the last addition is py X(1-nb) / ((X1 - X0) Y(1-nb) px).
    fe zi, t;
    fe xsel = x[0], ysel = y[0], xo = x[1], yo = y[1];
    cswap(xsel, xo, 1u ^ nb); // xsel = x[1 - nb]
    cswap(ysel, yo, 1u ^ nb); // ysel = y[1 - nb]
    mod_sub(zi, x[1], x[0]);
    mod_mul(zi, zi, ysel);
    mod_mul(zi, zi, px);
    mod_inv(zi, zi);
    mod_mul(zi, zi, py);
    mod_mul(zi, zi, xsel);

    cswap(x[0], x[1], nb);
    cswap(y[0], y[1], nb);
    xycz_add(x[0], y[0], x[1], y[1]);
    cswap(x[0], x[1], nb);
    cswap(y[0], y[1], nb);

    mod_sqr(t, zi);
    mod_mul(rx, x[0], t);
    mod_mul(t, t, zi);
    mod_mul(ry, y[0], t);
}

bool on_curve(const fe &x, const fe &y)
{
    if (is_zero(x) && is_zero(y))
        return false;
    if (cmp(x, P) >= 0 || cmp(y, P) >= 0)
        return false;
    fe lhs, rhs;
    mod_sqr(lhs, y);
    mod_sqr(rhs, x);
    const fe three = {{3, 0, 0, 0, 0, 0, 0}};
    mod_sub(rhs, rhs, three);
    mod_mul(rhs, rhs, x); // x^3 - 3x
    mod_add(rhs, rhs, B);
    return cmp(lhs, rhs) == 0;
}

std::atomic<uECC_RNG_Function> rng_hook{&uECC_default_rng};

void native_words(fe &r, const uint8_t *bytes)
{
    std::memcpy(r.w, bytes, sizeof r.w);
}

} // namespace

int uECC_default_rng(uint8_t *dest, unsigned size)
{
    return random_bytes(dest, size) ? 1 : 0;
}

void uECC_set_rng(uECC_RNG_Function rng)
{
    rng_hook.store(rng ? rng : &uECC_default_rng);
}

int uECC_make_key(uint8_t public_key[ECC_PUBLIC_KEY_SIZE], uint8_t private_key[ECC_PRIVATE_KEY_SIZE])
{
    const uECC_RNG_Function rng = rng_hook.load();
    const fe one = {{1, 0, 0, 0, 0, 0, 0}};
    for (int tries = 0; tries < 64; ++tries) {
        uint8_t raw[ECC_PRIVATE_KEY_SIZE];
        if (!rng(raw, sizeof raw))
            continue;
        fe k;
        native_words(k, raw);
        std::memset(raw, 0, sizeof raw);
        if (is_zero(k) || cmp(k, N) >= 0)
            continue;
        fe x, y;
        point_mult(x, y, GX, GY, k, one);
        if (is_zero(x) && is_zero(y))
            continue;
        fe_to_be(private_key, k);
        fe_to_be(public_key, x);
        fe_to_be(public_key + 28, y);
        return 1;
    }
    return 0;
}

int uECC_valid_public_key(const uint8_t public_key[ECC_PUBLIC_KEY_SIZE])
{
    fe x, y;
    fe_from_be(x, public_key);
    fe_from_be(y, public_key + 28);
    return on_curve(x, y) ? 1 : 0;
}

int uECC_shared_secret(const uint8_t public_key[ECC_PUBLIC_KEY_SIZE],
                       const uint8_t private_key[ECC_PRIVATE_KEY_SIZE], uint8_t secret[ECC_SECRET_SIZE])
{
    std::memset(secret, 0, ECC_SECRET_SIZE);
    fe px, py, k;
    fe_from_be(px, public_key);
    fe_from_be(py, public_key + 28);
    fe_from_be(k, private_key);
    // A point off the curve would let a peer learn bits of our key from the
    // secret (an invalid-curve attack): refuse it before any use.
    if (!on_curve(px, py) || is_zero(k) || cmp(k, N) >= 0)
        return 0;

    fe z = {{1, 0, 0, 0, 0, 0, 0}};
    const uECC_RNG_Function rng = rng_hook.load();
    for (int tries = 0; tries < 64; ++tries) {
        uint8_t raw[ECC_PRIVATE_KEY_SIZE];
        if (!rng(raw, sizeof raw))
            continue;
        fe r;
        native_words(r, raw);
        if (cmp(r, P) >= 0)
            sub_raw(r, r, P);
        if (is_zero(r))
            continue;
        z = r;
        break;
    }

    fe x, y;
    point_mult(x, y, px, py, k, z);
    if (is_zero(x) && is_zero(y))
        return 0;
    fe_to_be(secret, x);
    return 1;
}

int uECC_read_public_key(const uint8_t *data, size_t length, uint8_t out[ECC_PUBLIC_KEY_SIZE])
{
    if (!data)
        return 0;
    if (length == ECC_PUBLIC_KEY_SIZE + 1) {
        if (data[0] != 0x04)
            return 0;
        ++data;
    } else if (length != ECC_PUBLIC_KEY_SIZE) {
        return 0;
    }
    if (!uECC_valid_public_key(data))
        return 0;
    std::memmove(out, data, ECC_PUBLIC_KEY_SIZE);
    return 1;
}
