#pragma once
// The traditional PKWARE zip encryption ("ZipCrypto"), decrypting side: three
// 32-bit keys driven by CRC-32 steps over the password and the plain text.
// Debian's minizip is built without it, so entries are read raw and run
// through this before inflate.

#include <cstddef>
#include <cstdint>
#include <string_view>

class zipCipher {
public:
    // Size of the encryption header in front of every encrypted entry.
    static constexpr size_t HEADER_LEN = 12;

    explicit zipCipher(std::string_view password);

    // Decrypts the 12-byte header in place and tells whether its last byte
    // equals the expected check byte (the high byte of the entry's CRC, or of
    // its DOS time when the sizes follow in a data descriptor).
    bool take_header(uint8_t *header, uint8_t check);

    void decrypt(uint8_t *data, size_t len);

private:
    void _update(uint8_t plain);
    uint8_t _stream_byte() const;

    uint32_t _key0, _key1, _key2;
};
