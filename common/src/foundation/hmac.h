#pragma once
// HMAC-MD5 and HMAC-SHA1 (RFC 2104, 64-byte block, keys of any length).
//
// The keyed classes hold the hash states after the inner and outer pads, so
// a caller that keeps one per key pays for the pads once and then hashes only
// its data, straight from its buffer: no copy, no allocation, any length.
// `compute` only reads the object, so one keyed object may serve several
// threads.

#include <cstddef>
#include <cstdint>

#include "foundation/md5.h"
#include "foundation/sha1.h"
#include "foundation/sha256.h"

class hmacSha1Key {
public:
    static constexpr int MAC_LENGTH = 20;

    hmacSha1Key() = default;
    hmacSha1Key(const void *key, size_t key_length) { set_key(key, key_length); }
    void set_key(const void *key, size_t key_length);
    void compute(const void *data, size_t length, uint8_t out[MAC_LENGTH]) const;
    // Two MACs under this key at once, each as compute gives it: the blocks
    // the two messages have in common length run side by side.
    void compute_pair(const void *data_a, size_t length_a, uint8_t out_a[MAC_LENGTH], const void *data_b,
                      size_t length_b, uint8_t out_b[MAC_LENGTH]) const;

private:
    uint32_t inner[5] = {};
    uint32_t outer[5] = {};
};

class hmacMd5Key {
public:
    static constexpr int MAC_LENGTH = 16;

    hmacMd5Key() = default;
    hmacMd5Key(const void *key, size_t key_length) { set_key(key, key_length); }
    void set_key(const void *key, size_t key_length);
    void compute(const void *data, size_t length, uint8_t out[MAC_LENGTH]) const;

private:
    uint32_t inner[4] = {};
    uint32_t outer[4] = {};
};

// HMAC-SHA1 in the shape its callers know: key and data given per call.
// Any data length is accepted.
class hmac_sha1_ctx : public sha1 {
public:
    uint8_t *compute(const void *data, uint32_t data_length, const void *key, int32_t key_length,
                     uint8_t out[sha1::DIGEST_LENGTH]);
};

// One-shot forms. A negative key length counts as an empty key.
uint8_t *hmac_sha1(const void *data, uint32_t data_length, const void *key, uint32_t key_length,
                   uint8_t out[sha1::DIGEST_LENGTH]);
uint8_t *hmac_md5(const void *data, uint32_t data_length, const void *key, int32_t key_length,
                  uint8_t out[md5::DIGEST_LENGTH]);

// HMAC-SHA256 (RFC 2104 over SHA-256, 64-byte block), keys of any length.
uint8_t *hmac_sha256(const void *data, size_t data_length, const void *key, size_t key_length,
                     uint8_t out[SHA256_DIGEST_LENGTH]);
