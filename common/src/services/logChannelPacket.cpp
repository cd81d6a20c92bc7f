/*
 * Lays out a log channel message header byte by byte, high byte first, and applies RC4 in place to
 * a header or its data.
 */
#include "services/logChannelPacket.h"

#include <cstring>

#include "foundation/rc4.h"

void lc_build_header(uint16_t command, uint32_t length, uint32_t crc, uint8_t out[LC_HEADER_LEN])
{
    // Clears the bytes not set below: 7, 8 and 13 to 15.
    memset(out, 0, LC_HEADER_LEN);
    out[0] = LC_VERSION;
    out[1] = uint8_t(command >> 8);
    out[2] = uint8_t(command);
    out[3] = uint8_t(length >> 24);
    out[4] = uint8_t(length >> 16);
    out[5] = uint8_t(length >> 8);
    out[6] = uint8_t(length);
    out[9] = uint8_t(crc >> 24);
    out[10] = uint8_t(crc >> 16);
    out[11] = uint8_t(crc >> 8);
    out[12] = uint8_t(crc);
}

void lc_cipher(const uint8_t key[LC_KEY_LEN], uint8_t *data, uint32_t length)
{
    if (length == 0)
        return;
    rc4_apply(key, LC_KEY_LEN, data, length);
}
