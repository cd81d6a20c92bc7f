/*
 * Builds the Rijndael S-boxes and round tables at compile time, expands keys, and runs ECB, CBC
 * and CFB over whole buffers. set_key must succeed with a key before any data is processed; it
 * also decides between the AES instructions and the portable code and fills the schedules for that
 * choice. encrypt and decrypt both go through _run, which hands the whole buffer to aesni or loops
 * over encrypt_block and decrypt_block. Those use table lookups for 16-byte blocks and byte-wise
 * rounds for 24 and 32. The chain member links successive calls unless fixed_chain makes each call
 * work on a copy.
 */
#include "foundation/aes.h"

#include <array>
#include <cstring>
#include <string.h>

#include "foundation/aesni.h"
#include "foundation/byteOrder.h"
#include "foundation/cpuFeatures.h"

namespace {

// ---- tables, built at compile time from the field arithmetic ----

constexpr uint8_t xtime(uint8_t x)
{
    // Doubles x in the field GF(2^8); when the top bit falls out, 0x1b reduces the result. For
    // 0xae the shift gives 0x15c, the xor gives 0x147, and the cast leaves 0x47.
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

// Shift-and-add multiplication: a doubles at each step and is added wherever b has a bit set.
// gmul(0x80, 3) is 0x80 ^ 0x1b = 0x9b.
constexpr uint8_t gmul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr uint8_t rotl8(uint8_t x, int n)
{
    return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// The {} initialisers matter: before C++20 a constexpr function may not declare a variable that is
// left uninitialised.
struct sboxPair {
    std::array<uint8_t, 256> fwd{};
    std::array<uint8_t, 256> inv{};
};

constexpr sboxPair make_sboxes()
{
    sboxPair s;
    // p runs through the multiplicative group by powers of 3, q through the
    // inverses by powers of 3^-1, so q == p^-1 at every step.
    uint8_t p = 1, q = 1;
    // The test comes last because p both starts and ends at 1. The 255 steps visit each nonzero
    // byte once. The first step gives p = 0x03 and q = 0xf6, from which fwd[0x03] becomes 0x18 ^
    // 0x63 = 0x7b.
    do {
        p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1b : 0));
        q ^= static_cast<uint8_t>(q << 1);
        q ^= static_cast<uint8_t>(q << 2);
        q ^= static_cast<uint8_t>(q << 4);
        if (q & 0x80)
            q ^= 0x09;
        const uint8_t x = static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4));
        s.fwd[p] = x ^ 0x63;
    } while (p != 1);
    // Zero has no inverse and the loop does not reach it, so its entry is just the additive
    // constant.
    s.fwd[0] = 0x63;
    // fwd is a permutation by now, so this sets each entry of inv exactly once.
    for (int i = 0; i < 256; ++i)
        s.inv[s.fwd[i]] = static_cast<uint8_t>(i);
    return s;
}

constexpr sboxPair SBOX = make_sboxes();

constexpr uint32_t ror32(uint32_t x, int n)
{
    // make_tables calls this with n = 0, where a shift by 32 would be undefined and would stop the
    // compile-time evaluation.
    return n ? (x >> n) | (x << (32 - n)) : x;
}

struct roundTables {
    std::array<std::array<uint32_t, 256>, 4> te{};
    std::array<std::array<uint32_t, 256>, 4> td{};
};

constexpr roundTables make_tables()
{
    roundTables t;
    for (int i = 0; i < 256; ++i) {
        const uint8_t s = SBOX.fwd[i];
        // One word holds the S-box value multiplied by 2, 1, 1 and 3, high byte first, so a lookup
        // does the substitution and the column mix together. For i = 0, s is 0x63 and e is
        // 0xc66363a5; te[1][0] is the same word turned by one byte, 0xa5c66363.
        const uint32_t e =
            (uint32_t(gmul(s, 2)) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) | gmul(s, 3);
        // The decryption counterpart starts from the inverse S-box and uses the inverse mix
        // factors 14, 9, 13 and 11.
        const uint8_t v = SBOX.inv[i];
        const uint32_t d = (uint32_t(gmul(v, 14)) << 24) | (uint32_t(gmul(v, 9)) << 16) |
                           (uint32_t(gmul(v, 13)) << 8) | gmul(v, 11);
        for (int k = 0; k < 4; ++k) {
            t.te[k][i] = ror32(e, 8 * k);
            t.td[k][i] = ror32(d, 8 * k);
        }
    }
    return t;
}

constexpr roundTables T = make_tables();
constexpr const auto &Te0 = T.te[0];
constexpr const auto &Te1 = T.te[1];
constexpr const auto &Te2 = T.te[2];
constexpr const auto &Te3 = T.te[3];
constexpr const auto &Td0 = T.td[0];
constexpr const auto &Td1 = T.td[1];
constexpr const auto &Td2 = T.td[2];
constexpr const auto &Td3 = T.td[3];
constexpr const auto &S = SBOX.fwd;
constexpr const auto &Si = SBOX.inv;

inline uint32_t sub_word(uint32_t w)
{
    return (uint32_t(S[w >> 24]) << 24) | (uint32_t(S[(w >> 16) & 0xff]) << 16) |
           (uint32_t(S[(w >> 8) & 0xff]) << 8) | S[w & 0xff];
}

inline uint32_t inv_mix_column(uint32_t w)
{
    // Td* include the inverse S-box; undo it by feeding S-box values.
    return Td0[S[w >> 24]] ^ Td1[S[(w >> 16) & 0xff]] ^ Td2[S[(w >> 8) & 0xff]] ^ Td3[S[w & 0xff]];
}

// dst may be the same pointer as a or b, which _run makes use of, since each byte is read before
// that position is written.
inline void xor_block(uint8_t *dst, const uint8_t *a, const uint8_t *b, int n)
{
    for (int i = 0; i < n; ++i)
        dst[i] = a[i] ^ b[i];
}

} // namespace

// The chain starts at zero so that a first set_key without an IV still runs from a defined value.
// The key arrays are left unset, as keyed blocks their use.
aes::aes()
{
    std::memset(chain, 0, sizeof chain);
}

// explicit_bzero is used because a compiler may drop a plain memset on storage that is about to
// die.
aes::~aes()
{
    // Leave no key material behind in freed memory.
    explicit_bzero(enc_keys, sizeof enc_keys);
    explicit_bzero(dec_keys, sizeof dec_keys);
    explicit_bzero(hw_enc, sizeof hw_enc);
    explicit_bzero(hw_dec, sizeof hw_dec);
    explicit_bzero(chain, sizeof chain);
}

bool aes::set_key(const uint8_t *key, const uint8_t *iv, uint32_t klen, int32_t blen)
{
    if ((klen != 16 && klen != 24 && klen != 32) || (blen != 16 && blen != 24 && blen != 32))
        return false;
    // A key schedule for one block length must not be used with another:
    // changing the block length without a key leaves the object as it was.
    if (!key && keyed && blen != block_length)
        return false;
    key_length = static_cast<int32_t>(klen);
    block_length = blen;
    // Copied before the null-key return, which is how a call without a key can restart the chain
    // under the present schedule.
    if (iv)
        std::memcpy(chain, iv, static_cast<size_t>(blen));
    if (!key)
        return true;

    const int nk = static_cast<int>(klen) / 4;
    const int nb = blen / 4;
    // The round count follows the larger of key and block. A 16-byte key with a 32-byte block has
    // nk = 4 and nb = 8, so 14 rounds and 8 * 15 = 120 words, which fills enc_keys exactly. With
    // 16-byte blocks the same key gives 10 rounds and 44 words.
    const int big = nk > nb ? nk : nb;
    rounds = big + 6; // 10, 12 or 14
    const int total = nb * (rounds + 1);

    for (int i = 0; i < nk; ++i)
        enc_keys[i] = load_be32(key + 4 * i);
    uint8_t rcon = 1;
    for (int i = nk; i < total; ++i) {
        uint32_t t = enc_keys[i - 1];
        if (i % nk == 0) {
            // The first word of each nk-word group is rotated by one byte, substituted, and given
            // a round constant in its top byte. The constant doubles in the field each time: 1, 2,
            // 4 up to 0x80, then 0x1b and 0x36.
            t = sub_word((t << 8) | (t >> 24)) ^ (uint32_t(rcon) << 24);
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // Reached only for 32-byte keys, where nk is 8: the word halfway through each group
            // gets an extra substitution without rotation or constant.
            t = sub_word(t);
        }
        enc_keys[i] = enc_keys[i - nk] ^ t;
    }

    // Only the decryption schedule of the chosen path is refreshed, so code that skips the hw test
    // could read a stale or unset one. enc_keys is filled either way.
    hw = blen == 16 && cpu_features::use_aes_hw();
    if (hw) {
        // Big-endian storage puts the key bytes in the order in which the AES instructions expect
        // them in memory.
        for (int i = 0; i < total; ++i)
            store_be32(hw_enc + 4 * i, enc_keys[i]);
        aesni::make_decrypt_keys(hw_enc, hw_dec, rounds);
    } else {
        for (int r = 0; r <= rounds; ++r)
            for (int c = 0; c < nb; ++c) {
                // Round 0 of decryption takes the last encryption round key. The inner keys go
                // through the inverse mix because decrypt_block16 adds them after its tables have
                // already mixed the state.
                const uint32_t w = enc_keys[(rounds - r) * nb + c];
                dec_keys[r * nb + c] = (r == 0 || r == rounds) ? w : inv_mix_column(w);
            }
    }
    keyed = true;
    return true;
}

// ---- the AES rounds over 32-bit tables (16-byte blocks) ----

void aes::encrypt_block16(const uint8_t *in, uint8_t *out) const
{
    const uint32_t *rk = enc_keys;
    uint32_t s0 = load_be32(in) ^ rk[0];
    uint32_t s1 = load_be32(in + 4) ^ rk[1];
    uint32_t s2 = load_be32(in + 8) ^ rk[2];
    uint32_t s3 = load_be32(in + 12) ^ rk[3];
    // Each lookup group takes its four bytes from four different words, which is the row shift.
    // The t values are needed because every new word depends on the old state of all four.
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        const uint32_t t0 =
            Te0[s0 >> 24] ^ Te1[(s1 >> 16) & 0xff] ^ Te2[(s2 >> 8) & 0xff] ^ Te3[s3 & 0xff] ^ rk[0];
        const uint32_t t1 =
            Te0[s1 >> 24] ^ Te1[(s2 >> 16) & 0xff] ^ Te2[(s3 >> 8) & 0xff] ^ Te3[s0 & 0xff] ^ rk[1];
        const uint32_t t2 =
            Te0[s2 >> 24] ^ Te1[(s3 >> 16) & 0xff] ^ Te2[(s0 >> 8) & 0xff] ^ Te3[s1 & 0xff] ^ rk[2];
        const uint32_t t3 =
            Te0[s3 >> 24] ^ Te1[(s0 >> 16) & 0xff] ^ Te2[(s1 >> 8) & 0xff] ^ Te3[s2 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    // The last round has no column mix, so it uses the bare S-box instead of the Te tables.
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return ((uint32_t(S[a >> 24]) << 24) | (uint32_t(S[(b >> 16) & 0xff]) << 16) |
                (uint32_t(S[(c >> 8) & 0xff]) << 8) | S[d & 0xff]) ^
               k;
    };
    // The input is fully held in s0 to s3 by now, so out may be the same buffer as in.
    store_be32(out, last(s0, s1, s2, s3, rk[0]));
    store_be32(out + 4, last(s1, s2, s3, s0, rk[1]));
    store_be32(out + 8, last(s2, s3, s0, s1, rk[2]));
    store_be32(out + 12, last(s3, s0, s1, s2, rk[3]));
}

void aes::decrypt_block16(const uint8_t *in, uint8_t *out) const
{
    const uint32_t *rk = dec_keys;
    uint32_t s0 = load_be32(in) ^ rk[0];
    uint32_t s1 = load_be32(in + 4) ^ rk[1];
    uint32_t s2 = load_be32(in + 8) ^ rk[2];
    uint32_t s3 = load_be32(in + 12) ^ rk[3];
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        // The words are picked in the opposite direction from encryption, s0, s3, s2, s1, which
        // undoes the row shift.
        const uint32_t t0 =
            Td0[s0 >> 24] ^ Td1[(s3 >> 16) & 0xff] ^ Td2[(s2 >> 8) & 0xff] ^ Td3[s1 & 0xff] ^ rk[0];
        const uint32_t t1 =
            Td0[s1 >> 24] ^ Td1[(s0 >> 16) & 0xff] ^ Td2[(s3 >> 8) & 0xff] ^ Td3[s2 & 0xff] ^ rk[1];
        const uint32_t t2 =
            Td0[s2 >> 24] ^ Td1[(s1 >> 16) & 0xff] ^ Td2[(s0 >> 8) & 0xff] ^ Td3[s3 & 0xff] ^ rk[2];
        const uint32_t t3 =
            Td0[s3 >> 24] ^ Td1[(s2 >> 16) & 0xff] ^ Td2[(s1 >> 8) & 0xff] ^ Td3[s0 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return ((uint32_t(Si[a >> 24]) << 24) | (uint32_t(Si[(b >> 16) & 0xff]) << 16) |
                (uint32_t(Si[(c >> 8) & 0xff]) << 8) | Si[d & 0xff]) ^
               k;
    };
    store_be32(out, last(s0, s3, s2, s1, rk[0]));
    store_be32(out + 4, last(s1, s0, s3, s2, rk[1]));
    store_be32(out + 8, last(s2, s1, s0, s3, rk[2]));
    store_be32(out + 12, last(s3, s2, s1, s0, rk[3]));
}

// ---- general Rijndael rounds (24 and 32-byte blocks) ----

namespace {

// Row-shift offsets of rows 1..3 by block words: 4 and 6 words use 1, 2, 3;
// 8 words use 1, 3, 4.
inline int shift_of(int nb, int row)
{
    if (row == 0)
        return 0;
    if (nb == 8)
        return row == 1 ? 1 : row + 1;
    return row;
}

inline void add_round_key(uint8_t st[4][8], const uint32_t *rk, int nb)
{
    // Row r takes byte r of the key word counted from the top, so row 1 shifts by 16. This matches
    // how the schedule was loaded with load_be32.
    for (int c = 0; c < nb; ++c)
        for (int r = 0; r < 4; ++r)
            st[r][c] ^= uint8_t(rk[c] >> (24 - 8 * r));
}

} // namespace

// Works on a byte matrix of four rows and nb columns, using nb key words a round. The block is
// copied into st first and written out last, so in and out may be the same.
void aes::_encrypt_general(const uint8_t *in, uint8_t *out) const
{
    const int nb = block_length / 4;
    uint8_t st[4][8];
    for (int c = 0; c < nb; ++c)
        for (int r = 0; r < 4; ++r)
            st[r][c] = in[4 * c + r];
    add_round_key(st, enc_keys, nb);
    for (int round = 1; round <= rounds; ++round) {
        uint8_t tmp[8];
        for (int r = 0; r < 4; ++r) {
            const int sh = shift_of(nb, r);
            // The row is rebuilt in tmp because the shift reads columns that writing in place
            // would already have replaced.
            for (int c = 0; c < nb; ++c)
                tmp[c] = S[st[r][(c + sh) % nb]];
            std::memcpy(st[r], tmp, static_cast<size_t>(nb));
        }
        if (round != rounds) {
            for (int c = 0; c < nb; ++c) {
                const uint8_t a0 = st[0][c], a1 = st[1][c], a2 = st[2][c], a3 = st[3][c];
                // xtime(a) ^ a is a times 3, so each output byte combines the column with factors
                // 2, 3, 1 and 1. A column 01 00 00 00 becomes 02 01 01 03.
                st[0][c] = xtime(a0) ^ (xtime(a1) ^ a1) ^ a2 ^ a3;
                st[1][c] = a0 ^ xtime(a1) ^ (xtime(a2) ^ a2) ^ a3;
                st[2][c] = a0 ^ a1 ^ xtime(a2) ^ (xtime(a3) ^ a3);
                st[3][c] = (xtime(a0) ^ a0) ^ a1 ^ a2 ^ xtime(a3);
            }
        }
        add_round_key(st, enc_keys + round * nb, nb);
    }
    for (int c = 0; c < nb; ++c)
        for (int r = 0; r < 4; ++r)
            out[4 * c + r] = st[r][c];
}

void aes::_decrypt_general(const uint8_t *in, uint8_t *out) const
{
    const int nb = block_length / 4;
    uint8_t st[4][8];
    for (int c = 0; c < nb; ++c)
        for (int r = 0; r < 4; ++r)
            st[r][c] = in[4 * c + r];
    // Undoes the encryption steps in strict reverse, starting from the last round key. The key is
    // added before the inverse mix here, so the plain enc_keys serve and dec_keys is not read.
    add_round_key(st, enc_keys + rounds * nb, nb);
    for (int round = rounds - 1; round >= 0; --round) {
        uint8_t tmp[8];
        for (int r = 0; r < 4; ++r) {
            const int sh = shift_of(nb, r);
            // Writes to the shifted column where encryption reads from it. With nb = 6 and a shift
            // of 3, encryption moves column 1 to column 4, and here column 4 goes back to (4 + 3)
            // % 6 = 1.
            for (int c = 0; c < nb; ++c)
                tmp[(c + sh) % nb] = Si[st[r][c]];
            std::memcpy(st[r], tmp, static_cast<size_t>(nb));
        }
        add_round_key(st, enc_keys + round * nb, nb);
        // Key 0 was added before any mixing took place, so nothing is left to unmix after it.
        if (round != 0) {
            for (int c = 0; c < nb; ++c) {
                const uint8_t a0 = st[0][c], a1 = st[1][c], a2 = st[2][c], a3 = st[3][c];
                st[0][c] = gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9);
                st[1][c] = gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13);
                st[2][c] = gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11);
                st[3][c] = gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14);
            }
        }
    }
    for (int c = 0; c < nb; ++c)
        for (int r = 0; r < 4; ++r)
            out[4 * c + r] = st[r][c];
}

void aes::encrypt_block(const uint8_t *in, uint8_t *out) const
{
    if (!keyed)
        return;
    if (block_length == 16) {
        if (hw)
            aesni::ecb_encrypt(hw_enc, rounds, in, out, 1);
        else
            encrypt_block16(in, out);
    } else {
        _encrypt_general(in, out);
    }
}

void aes::decrypt_block(const uint8_t *in, uint8_t *out) const
{
    if (!keyed)
        return;
    if (block_length == 16) {
        if (hw)
            aesni::ecb_decrypt(hw_dec, rounds, in, out, 1);
        else
            decrypt_block16(in, out);
    } else {
        _decrypt_general(in, out);
    }
}

// ---- modes ----

bool aes::encrypt(const uint8_t *in, uint8_t *out, uint64_t length, int32_t mode)
{
    return _run(in, out, length, mode, true);
}

bool aes::decrypt(const uint8_t *in, uint8_t *out, uint64_t length, int32_t mode)
{
    return _run(in, out, length, mode, false);
}

bool aes::encrypt_cbc_many(uint8_t *const *buffers, const uint32_t *lengths, size_t count)
{
    if (!keyed)
        return false;
    // All lengths are checked before the first buffer is touched, so a refusal leaves every buffer
    // as it was.
    for (size_t i = 0; i < count; ++i)
        if (lengths[i] % static_cast<uint32_t>(block_length) != 0)
            return false;
    // On a running chain each buffer starts from the last ciphertext block of the one before, so
    // the buffers have to be done in order.
    if (!hw || !fixed_chain) {
        for (size_t i = 0; i < count; ++i)
            _run(buffers[i], buffers[i], lengths[i], AES_MODE_CBC, true);
        return true;
    }
    const bool wide = cpu_features::use_vaes_hw();
    aesni::cbcLane lanes[aesni::CBC_MAX_LANES];
    alignas(16) uint8_t chains[aesni::CBC_MAX_LANES][16];
    while (count != 0) {
        const size_t n = count < aesni::CBC_MAX_LANES ? count : aesni::CBC_MAX_LANES;
        for (size_t l = 0; l < n; ++l) {
            // Each lane gets its own copy because cbc_encrypt_lanes writes the final chaining
            // value back; the member keeps the IV for the next batch.
            std::memcpy(chains[l], chain, 16);
            lanes[l] = {buffers[l], buffers[l], lengths[l] / 16u, chains[l]};
        }
        aesni::cbc_encrypt_lanes(hw_enc, rounds, lanes, n, wide);
        buffers += n;
        lengths += n;
        count -= n;
    }
    return true;
}

bool aes::_run(const uint8_t *in, uint8_t *out, uint64_t length, int32_t mode, bool enc)
{
    if (!keyed || length % static_cast<uint64_t>(block_length) != 0)
        return false;
    if (length == 0)
        return true;
    const int bl = block_length;
    const size_t blocks = static_cast<size_t>(length / static_cast<uint64_t>(bl));
    uint8_t local[MAX_BLOCK];
    uint8_t *iv = chain;
    // Working on a copy leaves the object unmodified, which is what allows several threads to
    // share it. ECB needs no copy, as it does not use the chain.
    if (fixed_chain && (mode == AES_MODE_CBC || mode == AES_MODE_CFB)) {
        std::memcpy(local, chain, static_cast<size_t>(bl));
        iv = local;
    }

    // hw is set only for 16-byte blocks, and a keyed object cannot change its block length without
    // a new key, so no length test is needed here.
    if (hw) {
        switch (mode) {
        case AES_MODE_CBC:
            if (enc)
                aesni::cbc_encrypt(hw_enc, rounds, iv, in, out, blocks);
            else
                aesni::cbc_decrypt(hw_dec, rounds, iv, in, out, blocks);
            break;
        // CFB runs the cipher forwards in both directions, so decryption also takes hw_enc.
        case AES_MODE_CFB:
            if (enc)
                aesni::cfb_encrypt(hw_enc, rounds, iv, in, out, blocks);
            else
                aesni::cfb_decrypt(hw_enc, rounds, iv, in, out, blocks);
            break;
        default:
            if (enc)
                aesni::ecb_encrypt(hw_enc, rounds, in, out, blocks);
            else
                aesni::ecb_decrypt(hw_dec, rounds, in, out, blocks);
            break;
        }
        return true;
    }

    uint8_t tmp[MAX_BLOCK];
    for (size_t b = 0; b < blocks; ++b, in += bl, out += bl) {
        switch (mode) {
        case AES_MODE_CBC:
            if (enc) {
                // iv doubles as scratch space: it takes the xor, feeds the cipher, and then
                // receives the ciphertext as the next chaining value.
                xor_block(iv, iv, in, bl);
                encrypt_block(iv, out);
                std::memcpy(iv, out, static_cast<size_t>(bl));
            } else {
                // With in == out, decrypt_block overwrites the ciphertext, which is still needed
                // as the next chaining value.
                std::memcpy(tmp, in, static_cast<size_t>(bl));
                decrypt_block(in, out);
                xor_block(out, out, iv, bl);
                std::memcpy(iv, tmp, static_cast<size_t>(bl));
            }
            break;
        case AES_MODE_CFB:
            // tmp is the keystream block. Encryption and decryption differ only in whether the
            // ciphertext to chain on is out or in.
            encrypt_block(iv, tmp);
            if (enc) {
                xor_block(out, tmp, in, bl);
                std::memcpy(iv, out, static_cast<size_t>(bl));
            } else {
                // Keep the ciphertext first so that in == out works.
                uint8_t c[MAX_BLOCK];
                std::memcpy(c, in, static_cast<size_t>(bl));
                xor_block(out, tmp, c, bl);
                std::memcpy(iv, c, static_cast<size_t>(bl));
            }
            break;
        default:
            if (enc)
                encrypt_block(in, out);
            else
                decrypt_block(in, out);
            break;
        }
    }
    return true;
}
