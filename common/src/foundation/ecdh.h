#pragma once
// Elliptic-curve Diffie-Hellman on secp224r1 (NIST P-224).
//
// Private key: 28 bytes, big-endian, 1 .. n-1. Public key: 56 bytes, x then
// y, each 28 bytes big-endian (no prefix byte). Shared secret: 28 bytes, the
// x coordinate of the product point.

#include <cstddef>
#include <cstdint>

static constexpr int ECC_PRIVATE_KEY_SIZE = 28;
static constexpr int ECC_PUBLIC_KEY_SIZE = 56;
static constexpr int ECC_SECRET_SIZE = 28;

// Fills the buffer with random bytes: 1 on success, 0 on failure.
typedef int (*uECC_RNG_Function)(uint8_t *dest, unsigned size);

// The kernel's generator (random_bytes).
int uECC_default_rng(uint8_t *dest, unsigned size);
// Replaces the process-wide random source (set once, before use).
void uECC_set_rng(uECC_RNG_Function rng);

// 1 with a new key pair, 0 when the random source failed on every try.
int uECC_make_key(uint8_t public_key[ECC_PUBLIC_KEY_SIZE], uint8_t private_key[ECC_PRIVATE_KEY_SIZE]);

// 1 when the point lies on the curve (and is not (0, 0)), else 0.
int uECC_valid_public_key(const uint8_t public_key[ECC_PUBLIC_KEY_SIZE]);

// 1 with the secret; 0, with 28 zero bytes in secret, when the peer's key is
// not a point of the curve, the private key is out of range, or the product
// is the point at infinity. Works without a random source.
int uECC_shared_secret(const uint8_t public_key[ECC_PUBLIC_KEY_SIZE],
                       const uint8_t private_key[ECC_PRIVATE_KEY_SIZE], uint8_t secret[ECC_SECRET_SIZE]);

// A peer's public key as it comes off the wire: 56 bytes (x || y) or 57
// bytes (0x04 || x || y). 1 with the 56-byte key in out when the length and
// form are right and the point is on the curve, else 0 (out untouched).
int uECC_read_public_key(const uint8_t *data, size_t length, uint8_t out[ECC_PUBLIC_KEY_SIZE]);
