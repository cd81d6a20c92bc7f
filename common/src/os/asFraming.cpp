/*
 * Converts packet headers between asPacketHeader and their 16 wire bytes, and computes the
 * checksum they carry. Shifts build and read each multi-byte field, so host byte order and struct
 * padding play no part. The two directions differ: the encoder writes no flags and 16 length bits,
 * while the decoder accepts 24.
 */
#include "os/asFraming.h"

#include "foundation/crc32.h"

void as_encode_header(const asPacketHeader &h, uint8_t out[AS_HEADER_LEN])
{
    for (size_t i = 0; i < AS_HEADER_LEN; ++i)
        out[i] = 0;
    out[AS_OFF_VERSION] = h.version;
    out[AS_OFF_COMMAND] = static_cast<uint8_t>(h.command >> 8);
    out[AS_OFF_COMMAND + 1] = static_cast<uint8_t>(h.command);
    out[AS_OFF_LENGTH] = static_cast<uint8_t>(h.length >> 8);
    out[AS_OFF_LENGTH + 1] = static_cast<uint8_t>(h.length);
    out[AS_OFF_RESULT + 1] = static_cast<uint8_t>(h.result);
    out[AS_OFF_CRC] = static_cast<uint8_t>(h.crc >> 24);
    out[AS_OFF_CRC + 1] = static_cast<uint8_t>(h.crc >> 16);
    out[AS_OFF_CRC + 2] = static_cast<uint8_t>(h.crc >> 8);
    out[AS_OFF_CRC + 3] = static_cast<uint8_t>(h.crc);
}

bool as_decode_header(const uint8_t *in, size_t length, asPacketHeader &out)
{
    if (!in || length < AS_HEADER_LEN)
        return false;
    out.version = in[AS_OFF_VERSION];
    out.command = static_cast<uint16_t>(in[AS_OFF_COMMAND] << 8 | in[AS_OFF_COMMAND + 1]);
    out.length = static_cast<uint32_t>(in[AS_OFF_LENGTH] << 8 | in[AS_OFF_LENGTH + 1]);
    out.result = static_cast<uint16_t>(in[AS_OFF_RESULT] << 8 | in[AS_OFF_RESULT + 1]);
    out.crc = static_cast<uint32_t>(in[AS_OFF_CRC]) << 24 | static_cast<uint32_t>(in[AS_OFF_CRC + 1]) << 16 |
              static_cast<uint32_t>(in[AS_OFF_CRC + 2]) << 8 | in[AS_OFF_CRC + 3];
    out.flags = in[AS_OFF_FLAGS];
    // With the flag, length bytes 0x23 0x45 and high byte 0x01 give 0x012345; without it byte 12
    // is ignored.
    if (out.flags & AS_FLAG_LONG_LENGTH)
        out.length |= static_cast<uint32_t>(in[AS_OFF_LENGTH_HIGH]) << 16;
    return true;
}

uint32_t as_data_crc(const uint8_t *data, size_t length)
{
    // No data gives 0, the value a header carries for an empty section.
    if (!data || length == 0)
        return 0;
    return crc32_table(data, length);
}
