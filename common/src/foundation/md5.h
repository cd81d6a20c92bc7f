#pragma once
// MD5 (RFC 1321), streaming, plus the one-shot helper.

#include <cstdint>
#include <string>

class md5 {
public:
    static constexpr int DIGEST_LENGTH = 16;

    md5();
    explicit md5(const std::string &text); // absorbs the text and finalizes

    void init();
    void update(const void *data, uint32_t length);
    // Pads and stores the digest; nothing happens when already finalized.
    md5 &finalize();
    // 16 zero bytes / the empty text until finalized.
    void digest(uint8_t out[DIGEST_LENGTH]) const;
    std::string hexdigest() const;

    // The raw compression over whole 64-byte blocks (also used by HMAC).
    static void transform(uint32_t state[4], const uint8_t *blocks, size_t count);

private:
    uint8_t finalized = 0;
    uint8_t buffer[64];
    uint32_t count[2]; // bits, low word first
    uint32_t state[4];
    uint8_t digest_bytes[DIGEST_LENGTH];
};

uint8_t *md5_digest(const void *data, uint32_t length, uint8_t out[md5::DIGEST_LENGTH]);

// The 16 digest bytes written as 32 hex digits (either case), as a hashed
// password is given; false, and `out` untouched, for any other text.
bool md5_from_hex(const char *text, size_t length, uint8_t out[md5::DIGEST_LENGTH]);
