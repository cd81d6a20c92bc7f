/*
 * Converts message headers between fields and their 16 wire bytes, and enciphers or deciphers a
 * header or data section in place.
 */
#include "services/daregPacket.h"

#include <cstring>

#include "foundation/rc4.h"

void dareg_build_header(uint16_t command, uint16_t length, uint8_t parameter, uint32_t crc,
                        uint8_t out[DAREG_HEADER_LEN])
{
    memset(out, 0, DAREG_HEADER_LEN);
    out[0] = DAREG_VERSION;
    out[1] = uint8_t(command >> 8);
    out[2] = uint8_t(command);
    out[3] = uint8_t(length >> 8);
    out[4] = uint8_t(length);
    // Byte 5 stays zero here, though parsing reads bytes 5 and 6 as one 16-bit parameter.
    out[6] = parameter;
    out[7] = uint8_t(crc >> 24);
    out[8] = uint8_t(crc >> 16);
    out[9] = uint8_t(crc >> 8);
    out[10] = uint8_t(crc);
}

daregHeader dareg_parse_header(const uint8_t in[DAREG_HEADER_LEN])
{
    daregHeader h;
    h.version = in[0];
    h.command = uint16_t((in[1] << 8) | in[2]);
    h.length = uint32_t((in[3] << 8) | in[4]);
    h.parameter = uint16_t((in[5] << 8) | in[6]);
    h.crc = (uint32_t(in[7]) << 24) | (uint32_t(in[8]) << 16) | (uint32_t(in[9]) << 8) | in[10];
    // With the flag set, low bits 0x0010 and byte 12 equal to 1 give 0x10010, or 65552 bytes.
    if (in[11] & DAREG_FLAG_EXTENDED)
        h.length |= uint32_t(in[12]) << 16;
    return h;
}

void dareg_cipher(uint8_t *data, uint32_t length)
{
    if (length == 0)
        return;
    // The same call enciphers and deciphers, since RC4 XORs a key stream; each call restarts that
    // stream, so header and data must go through separate calls.
    rc4_apply(reinterpret_cast<const uint8_t *>(DAREG_KEY), strlen(DAREG_KEY), data, length);
}
