#pragma once
// The device-registration exchange on TCP 8400 of the AS host: a 16-byte
// header and a data section, each enciphered with RC4 under a fresh key
// schedule of the fixed key. All multi-byte fields are big-endian.
//
//   0     version (2)
//   1-2   command (1 request, 2 reply)
//   3-4   data length, low 16 bits
//   5-6   parameter (requests 0; replies the service status; byte 6 only)
//   7-10  CRC-32 of the plain data (0 without data)
//   11    flags (DAREG_FLAG_EXTENDED: byte 12 holds length bits 16-23)
//   12    length bits 16-23
//   13-15 zero

#include <cstdint>
#include <string>

constexpr uint16_t DAREG_PORT = 8400;
constexpr uint32_t DAREG_HEADER_LEN = 16;
constexpr uint8_t DAREG_VERSION = 2;
constexpr uint8_t DAREG_FLAG_EXTENDED = 2;
constexpr uint32_t DAREG_MAX_SEND = 65535;
// Largest data section the client takes in: the extended length reaches
// 16 MiB, which a reply never needs.
constexpr uint32_t DAREG_MAX_RECEIVE = 1u << 20;
constexpr const char *DAREG_KEY = "t5rk2wq9hz7vm3pd";

enum daregCommand : uint16_t {
    DAREG_CMD_REQUEST = 1,
    DAREG_CMD_REPLY = 2,
};

// Service status of a reply (byte 6).
enum daregStatus : uint16_t {
    DAREG_STATUS_OK = 0,
    DAREG_STATUS_100 = 100,
    DAREG_STATUS_101 = 101,
    DAREG_STATUS_102 = 102,
};

struct daregHeader {
    uint8_t version = DAREG_VERSION;
    uint16_t command = 0;
    uint32_t length = 0; // with the extended bits
    uint16_t parameter = 0;
    uint32_t crc = 0;
};

// Plain header of an outgoing message: the parameter's low byte goes into
// byte 6, bytes 11-15 stay zero.
void dareg_build_header(uint16_t command, uint16_t length, uint8_t parameter, uint32_t crc,
                        uint8_t out[DAREG_HEADER_LEN]);
// Reads a plain header (any version: the caller checks it).
daregHeader dareg_parse_header(const uint8_t in[DAREG_HEADER_LEN]);
// RC4 under a fresh schedule of the fixed key, in place.
void dareg_cipher(uint8_t *data, uint32_t length);
