#pragma once
// AES rounds on the processor's AES instructions (16-byte blocks only).
// Only call these when cpu_features::use_aes_hw() said yes.

#include <cstddef>
#include <cstdint>

namespace aesni {

// dec[0] = enc[rounds], dec[i] = InvMixColumns(enc[rounds - i]), dec[rounds] = enc[0].
void make_decrypt_keys(const uint8_t *enc, uint8_t *dec, int rounds);

void ecb_encrypt(const uint8_t *keys, int rounds, const uint8_t *in, uint8_t *out, size_t blocks);
void ecb_decrypt(const uint8_t *keys, int rounds, const uint8_t *in, uint8_t *out, size_t blocks);
void cbc_encrypt(const uint8_t *keys, int rounds, uint8_t *chain, const uint8_t *in, uint8_t *out,
                 size_t blocks);
void cbc_decrypt(const uint8_t *keys, int rounds, uint8_t *chain, const uint8_t *in, uint8_t *out,
                 size_t blocks);
void cfb_encrypt(const uint8_t *keys, int rounds, uint8_t *chain, const uint8_t *in, uint8_t *out,
                 size_t blocks);
void cfb_decrypt(const uint8_t *keys, int rounds, uint8_t *chain, const uint8_t *in, uint8_t *out,
                 size_t blocks);

// One CBC chain of a laned call: its input and output (in may equal out),
// its length in blocks, and its chaining value (the IV before the call, the
// last output block after it).
struct cbcLane {
    const uint8_t *in;
    uint8_t *out;
    size_t blocks;
    uint8_t *chain;
};
// Most chains a laned step carries side by side (in 128-bit registers, or
// four to a 512-bit one).
constexpr size_t CBC_MAX_LANES = 8;

// CBC encryption of independent chains under one key, up to CBC_MAX_LANES
// at a time interleaved through the rounds: a chain's blocks wait on each
// other, chains do not, so the AES unit works on several at once. Each
// chain's output is what cbc_encrypt gives for it alone. `wide` uses the
// 512-bit AES instructions (only when cpu_features::use_vaes_hw() said yes).
void cbc_encrypt_lanes(const uint8_t *keys, int rounds, cbcLane *lanes, size_t count, bool wide);

} // namespace aesni
