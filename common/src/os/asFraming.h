#pragma once
// AS packet framing: the 16-byte header in front of every packet on the AS
// connection, big-endian fields.
//
//   0      version (3)
//   1..2   command
//   3..4   data length, bits 0-15
//   5..6   result (a sender writes byte 5 = 0 and the result's low 8 bits)
//   7..10  CRC-32 of the plain data (0 when there is none)
//   11     flags; bit 0x02: byte 12 holds length bits 16-23
//   12     data length, bits 16-23 (with the flag)
//   13..15 reserved
//
// Once keyed, each direction is one continuous AES-256-CBC stream: the header
// is one block and the data follows zero-padded to a multiple of 16.

#include <cstddef>
#include <cstdint>

constexpr uint8_t AS_PACKET_VERSION = 3;
constexpr size_t AS_HEADER_LEN = 16;
constexpr uint8_t AS_FLAG_LONG_LENGTH = 0x02;
constexpr uint32_t AS_MAX_SEND_LENGTH = 65535;    // a sender never sets the flag
constexpr uint32_t AS_MAX_RECV_LENGTH = 0xFFFFFF; // 24 bits with the flag
constexpr size_t AS_CIPHER_BLOCK = 16;
constexpr size_t AS_KEY_LEN = 32;
constexpr size_t AS_IV_LEN = 16;
constexpr int AS_CIPHER_MODE_CBC = 1;

enum asHeaderOffset : size_t {
    AS_OFF_VERSION = 0,
    AS_OFF_COMMAND = 1,
    AS_OFF_LENGTH = 3,
    AS_OFF_RESULT = 5,
    AS_OFF_CRC = 7,
    AS_OFF_FLAGS = 11,
    AS_OFF_LENGTH_HIGH = 12,
};

// Codes of communicationServer::read_message (send_message uses commResult).
enum class asReadResult : int {
    ok = 0,
    other_command = 1, // only packets of another command arrived
    error = 3,         // socket error, closed connection, or a stream broken earlier
    other_version = 4, // a header of another version arrived
    crc_mismatch = 5,
    timeout = 6,
};

// The number of a code, where it leaves the process (logs, control socket).
constexpr int code_of(asReadResult r)
{
    return static_cast<int>(r);
}

struct asPacketHeader {
    uint8_t version = AS_PACKET_VERSION;
    uint16_t command = 0;
    uint32_t length = 0; // 24 bits when received with the flag
    uint16_t result = 0;
    uint32_t crc = 0;
    uint8_t flags = 0;
};

// Writes a header as a sender does: low 16 bits of the length, the result's
// low 8 bits, flags and reserved bytes zero.
void as_encode_header(const asPacketHeader &h, uint8_t out[AS_HEADER_LEN]);
// Reads the 16 bytes at `in` (false when fewer than 16 are given).
bool as_decode_header(const uint8_t *in, size_t length, asPacketHeader &out);
// Bytes a data section of `length` takes on the wire.
inline uint32_t as_wire_length(uint32_t length, bool enciphered)
{
    return enciphered ? (length + (AS_CIPHER_BLOCK - 1)) & ~static_cast<uint32_t>(AS_CIPHER_BLOCK - 1)
                      : length;
}
// CRC-32 (reflected, polynomial 0xEDB88320) of the plain data.
uint32_t as_data_crc(const uint8_t *data, size_t length);
