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

} // namespace aesni
