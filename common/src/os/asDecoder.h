#pragma once
// The receiving half of the AS connection as a decoder fed bytes: it cuts the
// incoming stream into packets, deciphers them once keyed, checks version,
// command and CRC-32 and hands the data section out. It does no I/O and
// never reads past the packet it is in, so the socket loop around it reads
// exactly wanted() bytes at a time and a key set between two packets applies
// from the next packet on.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "os/asFraming.h"

class aes;

// Room a data section of our own starts with; it doubles as bytes arrive.
constexpr size_t AS_DECODER_FIRST_ROOM = 16384;

// What one feed() ended with.
enum class asFeed : uint8_t {
    need_more,    // every byte given was taken; the packet is not complete
    packet,       // a packet of the expected command is complete (header(), take_data())
    skipped,      // a packet of another command was passed over, data section included
    crc_mismatch, // a whole packet whose data does not match its CRC-32; no data handed out
    broken,       // nothing more can be framed (see break_code())
};

// A data section handed out: `bytes` views the data, followed by a zero byte.
// It lies in the caller's buffer when it fit there, else in `owned`.
struct asPacketData {
    std::unique_ptr<uint8_t[]> owned;
    std::span<uint8_t> bytes;

    bool empty() const { return bytes.empty(); }
};

class asStreamDecoder {
public:
    asStreamDecoder();
    ~asStreamDecoder();
    asStreamDecoder(const asStreamDecoder &) = delete;
    asStreamDecoder &operator=(const asStreamDecoder &) = delete;

    // A new connection: plain, at a packet start, not broken.
    void reset();
    // Deciphers from the next byte on (AES-256-CBC, 32-byte key, 16-byte IV).
    void set_key(const uint8_t *key, const uint8_t *iv);
    bool keyed() const { return keyed_; }

    // The command the next packets must carry (0 takes any), and a buffer of
    // the caller's that a data section goes into when it fits with its
    // terminating zero and the long-length flag is clear.
    void expect(uint16_t command, std::span<uint8_t> buffer = {});

    // Takes bytes, at most up to the end of the current packet; `used` says
    // how many were taken.
    asFeed feed(const uint8_t *bytes, size_t n, size_t &used);

    // Bytes missing from the current header or data section (0 when broken).
    size_t wanted() const;
    // No byte of the next packet's header has been taken yet.
    bool at_packet_start() const { return part_ == part::header && have_ == 0; }
    // The header (deciphered) of the packet taken last or being taken.
    const asPacketHeader &header() const { return header_; }
    // The data of the packet completed last (empty for a length of 0).
    asPacketData take_data() { return std::move(data_); }

    // From now on the stream cannot be framed (a read stopped in mid packet).
    void mark_broken() { part_ = part::broken; }
    bool is_broken() const { return part_ == part::broken; }
    // Why: other_version for a header of another version, else error.
    asReadResult break_code() const { return break_code_; }

private:
    enum class part : uint8_t {
        header,
        data,
        skip,
        broken
    };

    void _take(const uint8_t *in, size_t take);
    void _skip_keyed(const uint8_t *in, size_t take);
    bool _make_room(size_t needed);
    asFeed _header_done();
    asFeed _data_done();
    asFeed _break(asReadResult why);

    std::unique_ptr<aes> cipher_;
    bool keyed_ = false;
    part part_ = part::header;
    asReadResult break_code_ = asReadResult::error;
    uint16_t expected_ = 0;
    std::span<uint8_t> caller_buffer_;

    uint8_t header_bytes_[AS_HEADER_LEN] = {};
    asPacketHeader header_;
    size_t have_ = 0; // bytes taken of the current part
    size_t wire_ = 0; // bytes the current data section takes on the wire

    std::unique_ptr<uint8_t[]> owned_;         // the data section when not in the caller's buffer
    uint8_t *dest_ = nullptr;                  // where the data section goes
    size_t room_ = 0;                          // bytes at dest_
    uint8_t skip_block_[AS_CIPHER_BLOCK] = {}; // one cipher block of a skipped section
    asPacketData data_;
};
