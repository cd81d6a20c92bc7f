#pragma once
// One message of the log upload channel: a 16-byte header and the data, each
// RC4-enciphered under a fresh schedule keyed by MD5 of the channel key. All
// multi-byte fields are big-endian.
//
//   0      version (1)
//   1-2    command (1: one text message)
//   3-6    data length
//   7-8    zero
//   9-12   CRC-32 of the plain data (0 without data)
//   13-15  zero

#include <cstdint>

constexpr uint32_t LC_HEADER_LEN = 16;
constexpr uint8_t LC_VERSION = 1;
constexpr uint16_t LC_CMD_TEXT = 1;
constexpr uint32_t LC_KEY_LEN = 16;
constexpr uint32_t LC_MAX_DATA = 65535; // senders pass the length as 16 bits

void lc_build_header(uint16_t command, uint32_t length, uint32_t crc, uint8_t out[LC_HEADER_LEN]);
// RC4 under a fresh schedule of the 16-byte key, in place.
void lc_cipher(const uint8_t key[LC_KEY_LEN], uint8_t *data, uint32_t length);
