/*
 * Encrypts or decrypts data in place by XORing it with an RC4 keystream. The key schedule shuffles
 * the state first; the crypt step then draws bytes from it and stores its position back for the
 * next call. The one-shot call runs both on a local state.
 */
#include "foundation/rc4.h"

#include <string.h>

bool rc4_init(const uint8_t *key, uint64_t key_length, rc4State *state)
{
    if (!key || key_length == 0 || !state)
        return false;
    uint8_t *s = state->s;
    for (int k = 0; k < 256; ++k)
        s[k] = static_cast<uint8_t>(k);
    uint8_t j = 0;
    uint64_t at = 0;
    for (int k = 0; k < 256; ++k) {
        j = static_cast<uint8_t>(j + s[k] + key[at]);
        // The key repeats over the 256 steps: with a 5-byte key, step 5 reads byte 0 again.
        if (++at == key_length)
            at = 0;
        const uint8_t t = s[k];
        s[k] = s[j];
        s[j] = t;
    }
    state->i = 0;
    state->j = 0;
    return true;
}

void rc4_crypt(uint8_t *data, uint64_t length, rc4State *state)
{
    uint8_t *s = state->s;
    uint8_t i = state->i, j = state->j;
    for (uint64_t n = 0; n < length; ++n) {
        i = static_cast<uint8_t>(i + 1);
        const uint8_t t = s[i];
        j = static_cast<uint8_t>(j + t);
        s[i] = s[j];
        s[j] = t;
        // t and s[i] are the two values just swapped; XORing with the same keystream again
        // restores the data.
        data[n] ^= s[static_cast<uint8_t>(t + s[i])];
    }
    state->i = i;
    state->j = j;
}

bool rc4_apply(const uint8_t *key, uint64_t key_length, uint8_t *data, uint64_t length)
{
    rc4State state;
    if (!rc4_init(key, key_length, &state))
        return false;
    rc4_crypt(data, length, &state);
    explicit_bzero(&state, sizeof state); // the permutation gives the key away
    return true;
}
