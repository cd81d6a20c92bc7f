// A peer's public key as it arrives: whatever the bytes, reading it never
// reads past them, and a key that is accepted is a point of the curve that
// gives a secret.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/ecdh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // a fixed private key (2): the secret is then cheap to check against
    static const uint8_t priv[28] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    uint8_t key[56];
    if (uECC_read_public_key(data, size, key)) {
        if (!uECC_valid_public_key(key))
            std::abort();
        uint8_t secret[28];
        if (!uECC_shared_secret(key, priv, secret))
            std::abort();
    }
    // the raw 56-byte form straight into key agreement: refused unless valid
    if (size >= 56) {
        std::memcpy(key, data + size - 56, 56);
        uint8_t secret[28];
        const int valid = uECC_valid_public_key(key);
        if (valid && !uECC_shared_secret(key, priv, secret))
            std::abort();
        if (!valid) {
            if (uECC_shared_secret(key, priv, secret))
                std::abort();
            for (uint8_t b : secret)
                if (b)
                    std::abort();
        }
    }
    return 0;
}
