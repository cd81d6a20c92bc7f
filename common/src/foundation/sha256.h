#pragma once
// SHA-256 (FIPS 180-4). The compression runs on the processor's SHA
// instructions when present.

#include <cstddef>
#include <cstdint>

struct sha256Context {
    uint64_t total;     // bytes of the blocks already compressed
    uint32_t residue;   // bytes waiting in block
    uint8_t block[128]; // two blocks, so that padding may spill into a second
    uint32_t hash[8];
};

static constexpr int SHA256_DIGEST_LENGTH = 32;

void sha256_init(sha256Context *ctx);
void sha256_update(sha256Context *ctx, const void *data, size_t length);
void sha256_final(sha256Context *ctx, uint8_t out[SHA256_DIGEST_LENGTH]);
uint8_t *sha256_digest(const void *data, uint32_t length, uint8_t out[SHA256_DIGEST_LENGTH]);

// The raw compression over whole 64-byte blocks.
void sha256_transform(uint32_t hash[8], const uint8_t *blocks, size_t count);
