/*
 * Decrypts by XORing each byte with one derived from the keys, then feeding the plain byte back
 * into them. Bytes must therefore pass exactly once and in order, header first.
 */
#include "zipCipher.h"

#include <zlib.h>

namespace {

inline uint32_t crc_step(uint32_t crc, uint8_t b)
{
    static const z_crc_t *const table = get_crc_table();
    return table[(crc ^ b) & 0xff] ^ (crc >> 8);
}

} // namespace

zipCipher::zipCipher(std::string_view password) : _key0(0x12345678u), _key1(0x23456789u), _key2(0x34567890u)
{
    for (char c : password)
        _update(static_cast<uint8_t>(c));
}

void zipCipher::_update(uint8_t plain)
{
    _key0 = crc_step(_key0, plain);
    _key1 = (_key1 + (_key0 & 0xff)) * 134775813u + 1;
    _key2 = crc_step(_key2, static_cast<uint8_t>(_key1 >> 24));
}

uint8_t zipCipher::_stream_byte() const
{
    // Keys fresh from the constructor with no password: 0x7890 | 2 is 0x7892, times 0x7893 is
    // 0x38C9ABD6, giving 0xAB.
    uint32_t t = (_key2 & 0xffff) | 2;
    return static_cast<uint8_t>((t * (t ^ 1)) >> 8);
}

void zipCipher::decrypt(uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        uint8_t plain = data[i] ^ _stream_byte();
        _update(plain);
        data[i] = plain;
    }
}

bool zipCipher::take_header(uint8_t *header, uint8_t check)
{
    decrypt(header, HEADER_LEN);
    return header[HEADER_LEN - 1] == check;
}
