#pragma once
// RC4 stream cipher (no keystream discard). The state is the caller's: the
// permutation, then i and j, so successive rc4_crypt calls on one state
// continue one keystream.

#include <cstdint>

struct rc4State {
    uint8_t s[256];
    uint8_t i;
    uint8_t j;
};
static_assert(sizeof(rc4State) == 258);

// Key schedule into the state; false (state untouched) for an empty key.
bool rc4_init(const uint8_t *key, uint64_t key_length, rc4State *state);
// XORs the data in place with the next length keystream bytes.
void rc4_crypt(uint8_t *data, uint64_t length, rc4State *state);
// One message under a fresh key schedule, in place (the framing of the
// profile, pattern, registration, discovery, export and log-channel data);
// false, data untouched, for an empty key. The state is wiped afterwards.
bool rc4_apply(const uint8_t *key, uint64_t key_length, uint8_t *data, uint64_t length);
