#pragma once
// SHA-1 (FIPS 180), streaming, plus the one-shot helper. The compression runs
// on the processor's SHA instructions when present.

#include <cstddef>
#include <cstdint>
#include <string>

class sha1 {
public:
    static constexpr int DIGEST_LENGTH = 20;

    sha1();
    void reset();
    void update(const void *data, uint32_t length);
    // Pads, stores the digest and wipes the buffer, state and bit count.
    void final();
    void get_hash(uint8_t out[DIGEST_LENGTH]) const;

    // Absorbs a whole file; false for a null path or a file that does not
    // open. The caller then calls final().
    bool hash_file(const char *path);
    // Appends the digest as text: type 0 "%02X", type 1 "%u", bytes separated
    // by one space; other types write "Error: Unknown report type!".
    void report(std::string &out, int type) const;

    // The raw compression over whole 64-byte blocks (also used by HMAC).
    static void transform(uint32_t state[5], const uint8_t *blocks, size_t count);
    // The same over two messages' blocks at once (as two transform calls
    // leave them; on the SHA instructions the two run interleaved).
    static void transform_pair(uint32_t a[5], const uint8_t *blocks_a, uint32_t b[5], const uint8_t *blocks_b,
                               size_t count);

protected:
    uint32_t state[5];
    uint32_t count[2]; // bits, low word first
    uint8_t buffer[64];
    uint8_t digest[DIGEST_LENGTH];
};

uint8_t *sha1_digest(const void *data, uint32_t length, uint8_t out[sha1::DIGEST_LENGTH]);
