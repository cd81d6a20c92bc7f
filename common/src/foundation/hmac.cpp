/*
 * Computes keyed message digests over MD5, SHA-1 and SHA-256, each as an outer hash over an inner
 * one. For MD5 and SHA-1, set_key runs pads once to store the two hash states that already cover
 * the padded key; compute works on copies of them, so finish has only the message and then the
 * inner digest left to hash. The one-shot forms build such a key object for a single call. SHA-256
 * goes through its context functions instead and hashes the pads anew on each call.
 */
#include "foundation/hmac.h"

#include <cstring>
#include <string.h>

namespace {

// Finishes a Merkle-Damgard hash whose state already covers `prefix` bytes
// (the pad block): whole blocks straight from the data, then the tail and the
// padding from a local block pair. BigEndian selects SHA-1's length and
// digest byte order over MD5's.
template <int Words, bool BigEndian, void (*Transform)(uint32_t *, const uint8_t *, size_t)>
void finish(uint32_t *st, const uint8_t *data, size_t length, uint64_t prefix, uint8_t *out)
{
    const size_t whole = length / 64;
    if (whole)
        Transform(st, data, whole);
    const size_t tail = length - 64 * whole;
    uint8_t block[128];
    // An empty message may come with a null pointer, which memcpy must not get even for zero
    // bytes.
    if (tail)
        std::memcpy(block, data + 64 * whole, tail);
    block[tail] = 0x80;
    // The 0x80 byte and the 8 length bytes must fit behind the tail. A tail of 55 leaves exactly 8
    // bytes, so one block is enough; a tail of 56 needs the second block, and 71 bytes are zeroed
    // up to its end.
    const size_t blocks = tail < 56 ? 1 : 2;
    std::memset(block + tail + 1, 0, 64 * blocks - tail - 1);
    // The length also counts the pad block hashed earlier: a 20-byte inner digest after a 64-byte
    // pad gives 84 * 8 = 672 bits, 0x02a0. SHA-1 stores it as 02 a0 at the end of the field, MD5
    // as a0 02 at its start.
    const uint64_t bits = (prefix + length) * 8;
    uint8_t *len = block + 64 * blocks - 8;
    for (int i = 0; i < 8; ++i)
        len[i] = uint8_t(bits >> (BigEndian ? 56 - 8 * i : 8 * i));
    Transform(st, block, blocks);
    for (int i = 0; i < Words; ++i)
        for (int k = 0; k < 4; ++k)
            out[4 * i + k] = uint8_t(st[i] >> (BigEndian ? 24 - 8 * k : 8 * k));
}

void sha1_blocks(uint32_t *st, const uint8_t *p, size_t n)
{
    sha1::transform(st, p, n);
}
void md5_blocks(uint32_t *st, const uint8_t *p, size_t n)
{
    md5::transform(st, p, n);
}

constexpr uint32_t SHA1_IV[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
constexpr uint32_t MD5_IV[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// Key block (zero padded; a key over 64 bytes replaced by its digest), then
// the states after the inner (0x36) and outer (0x5c) pads.
template <int Words, const uint32_t *Iv, void (*Transform)(uint32_t *, const uint8_t *, size_t),
          void (*Digest)(const void *, size_t, uint8_t *)>
void pads(const void *key, size_t key_length, uint32_t *inner, uint32_t *outer)
{
    uint8_t block[64] = {};
    // A key of exactly 64 bytes is used as it is. From 65 bytes on, its digest of 20 or 16 bytes
    // takes its place and the rest of the block stays zero.
    if (key_length > 64)
        Digest(key, key_length, block);
    else if (key_length)
        std::memcpy(block, key, key_length);
    uint8_t pad[64];
    for (int i = 0; i < 64; ++i)
        pad[i] = block[i] ^ 0x36;
    std::memcpy(inner, Iv, Words * 4);
    Transform(inner, pad, 1);
    for (int i = 0; i < 64; ++i)
        pad[i] = block[i] ^ 0x5c;
    std::memcpy(outer, Iv, Words * 4);
    Transform(outer, pad, 1);
    // Key material: a plain memset of memory never read again may be dropped.
    explicit_bzero(block, sizeof block);
    explicit_bzero(pad, sizeof pad);
}

void sha1_of(const void *data, size_t length, uint8_t *out)
{
    uint32_t st[5];
    std::memcpy(st, SHA1_IV, sizeof st);
    finish<5, true, sha1_blocks>(st, static_cast<const uint8_t *>(data), length, 0, out);
}

void md5_of(const void *data, size_t length, uint8_t *out)
{
    uint32_t st[4];
    std::memcpy(st, MD5_IV, sizeof st);
    finish<4, false, md5_blocks>(st, static_cast<const uint8_t *>(data), length, 0, out);
}

} // namespace

// An object built without a key must get one here before compute, since its zeroed states are not
// those that pads makes from an empty key.
void hmacSha1Key::set_key(const void *key, size_t key_length)
{
    pads<5, SHA1_IV, sha1_blocks, sha1_of>(key, key_length, inner, outer);
}

void hmacSha1Key::compute(const void *data, size_t length, uint8_t out[MAC_LENGTH]) const
{
    uint32_t st[5];
    uint8_t mid[MAC_LENGTH];
    // Works on a copy, so the stored states serve the next message. out is written only after data
    // has been read to its end, so the two may overlap.
    std::memcpy(st, inner, sizeof st);
    finish<5, true, sha1_blocks>(st, static_cast<const uint8_t *>(data), length, 64, mid);
    std::memcpy(st, outer, sizeof st);
    finish<5, true, sha1_blocks>(st, mid, MAC_LENGTH, 64, out);
}

void hmacSha1Key::compute_pair(const void *data_a, size_t length_a, uint8_t out_a[MAC_LENGTH],
                               const void *data_b, size_t length_b, uint8_t out_b[MAC_LENGTH]) const
{
    const uint8_t *a = static_cast<const uint8_t *>(data_a);
    const uint8_t *b = static_cast<const uint8_t *>(data_b);
    uint32_t st_a[5], st_b[5];
    std::memcpy(st_a, inner, sizeof st_a);
    std::memcpy(st_b, inner, sizeof st_b);
    // The whole blocks both have side by side, the rest of each alone.
    const size_t both = (length_a < length_b ? length_a : length_b) / 64;
    if (both)
        sha1::transform_pair(st_a, a, st_b, b, both);
    // For lengths 200 and 130, both is 2 and done is 128: a has 72 bytes left, b has 2. Each
    // finish gets prefix 192, so the counted lengths come to 64 + 200 and 64 + 130.
    const size_t done = 64 * both;
    uint8_t mid_a[MAC_LENGTH], mid_b[MAC_LENGTH];
    finish<5, true, sha1_blocks>(st_a, a + done, length_a - done, 64 + done, mid_a);
    finish<5, true, sha1_blocks>(st_b, b + done, length_b - done, 64 + done, mid_b);
    std::memcpy(st_a, outer, sizeof st_a);
    finish<5, true, sha1_blocks>(st_a, mid_a, MAC_LENGTH, 64, out_a);
    std::memcpy(st_b, outer, sizeof st_b);
    finish<5, true, sha1_blocks>(st_b, mid_b, MAC_LENGTH, 64, out_b);
}

void hmacMd5Key::set_key(const void *key, size_t key_length)
{
    pads<4, MD5_IV, md5_blocks, md5_of>(key, key_length, inner, outer);
}

void hmacMd5Key::compute(const void *data, size_t length, uint8_t out[MAC_LENGTH]) const
{
    uint32_t st[4];
    uint8_t mid[MAC_LENGTH];
    std::memcpy(st, inner, sizeof st);
    finish<4, false, md5_blocks>(st, static_cast<const uint8_t *>(data), length, 64, mid);
    std::memcpy(st, outer, sizeof st);
    finish<4, false, md5_blocks>(st, mid, MAC_LENGTH, 64, out);
}

uint8_t *hmac_sha1_ctx::compute(const void *data, uint32_t data_length, const void *key, int32_t key_length,
                                uint8_t out[sha1::DIGEST_LENGTH])
{
    // A negative length cast straight to size_t would become huge, so it is cut to 0 first.
    const hmacSha1Key k(key, key_length > 0 ? static_cast<size_t>(key_length) : 0);
    k.compute(data, data_length, out);
    return out;
}

uint8_t *hmac_sha1(const void *data, uint32_t data_length, const void *key, uint32_t key_length,
                   uint8_t out[sha1::DIGEST_LENGTH])
{
    const hmacSha1Key k(key, key_length);
    k.compute(data, data_length, out);
    return out;
}

uint8_t *hmac_md5(const void *data, uint32_t data_length, const void *key, int32_t key_length,
                  uint8_t out[md5::DIGEST_LENGTH])
{
    const hmacMd5Key k(key, key_length > 0 ? static_cast<size_t>(key_length) : 0);
    k.compute(data, data_length, out);
    return out;
}

uint8_t *hmac_sha256(const void *data, size_t data_length, const void *key, size_t key_length,
                     uint8_t out[SHA256_DIGEST_LENGTH])
{
    uint8_t block[64] = {};
    sha256Context ctx;
    // The context is started afresh for each hash: the digest of a long key, the inner hash and
    // the outer one. A long key's 32-byte digest leaves the second half of block zero.
    if (key_length > sizeof block) {
        sha256_init(&ctx);
        sha256_update(&ctx, key, key_length);
        sha256_final(&ctx, block);
    } else if (key_length != 0) {
        std::memcpy(block, key, key_length);
    }
    uint8_t pad[64];
    for (size_t i = 0; i < sizeof pad; ++i)
        pad[i] = block[i] ^ 0x36;
    uint8_t inner[SHA256_DIGEST_LENGTH];
    sha256_init(&ctx);
    sha256_update(&ctx, pad, sizeof pad);
    sha256_update(&ctx, data, data_length);
    sha256_final(&ctx, inner);
    for (size_t i = 0; i < sizeof pad; ++i)
        pad[i] = block[i] ^ 0x5c;
    sha256_init(&ctx);
    sha256_update(&ctx, pad, sizeof pad);
    sha256_update(&ctx, inner, sizeof inner);
    sha256_final(&ctx, out);
    std::memset(block, 0, sizeof block);
    std::memset(pad, 0, sizeof pad);
    return out;
}
