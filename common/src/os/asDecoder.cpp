#include "os/asDecoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/aes.h"

asStreamDecoder::asStreamDecoder() : cipher_(std::make_unique<aes>()) {}

asStreamDecoder::~asStreamDecoder() = default;

void asStreamDecoder::reset()
{
    keyed_ = false;
    part_ = part::header;
    break_code_ = asReadResult::error;
    have_ = 0;
    wire_ = 0;
    room_ = 0;
    owned_.reset();
    dest_ = nullptr;
    data_ = {};
}

void asStreamDecoder::set_key(const uint8_t *key, const uint8_t *iv)
{
    cipher_->set_key(key, iv, AS_KEY_LEN, AS_CIPHER_BLOCK);
    keyed_ = true;
}

void asStreamDecoder::expect(uint16_t command, std::span<uint8_t> buffer)
{
    expected_ = command;
    caller_buffer_ = buffer;
}

size_t asStreamDecoder::wanted() const
{
    switch (part_) {
    case part::header:
        return AS_HEADER_LEN - have_;
    case part::data:
    case part::skip:
        return wire_ - have_;
    default:
        return 0;
    }
}

asFeed asStreamDecoder::_break(asReadResult why)
{
    part_ = part::broken;
    break_code_ = why;
    owned_.reset();
    dest_ = nullptr;
    return asFeed::broken;
}

void asStreamDecoder::_take(const uint8_t *in, size_t take)
{
    switch (part_) {
    case part::header:
        std::memcpy(header_bytes_ + have_, in, take);
        break;
    case part::data:
        std::memcpy(dest_ + have_, in, take);
        break;
    case part::skip:
        if (keyed_)
            _skip_keyed(in, take);
        break;
    default:
        break;
    }
}

// A skipped section is still deciphered, whole blocks only, so the chain
// stays in step with the sender whatever the pieces the bytes come in.
void asStreamDecoder::_skip_keyed(const uint8_t *in, size_t take)
{
    size_t i = 0;
    const size_t at = have_ % AS_CIPHER_BLOCK;
    if (at != 0) { // the rest of a block begun by an earlier feed
        i = std::min(AS_CIPHER_BLOCK - at, take);
        std::memcpy(skip_block_ + at, in, i);
        if (at + i == AS_CIPHER_BLOCK)
            cipher_->decrypt(skip_block_, skip_block_, AS_CIPHER_BLOCK, AS_CIPHER_MODE_CBC);
    }
    uint8_t scratch[4096];
    while (take - i >= AS_CIPHER_BLOCK) {
        const size_t n = std::min((take - i) & ~(AS_CIPHER_BLOCK - 1), sizeof scratch);
        std::memcpy(scratch, in + i, n);
        cipher_->decrypt(scratch, scratch, n, AS_CIPHER_MODE_CBC);
        i += n;
    }
    if (i < take) // the start of a block the next feed finishes
        std::memcpy(skip_block_, in + i, take - i);
}

bool asStreamDecoder::_make_room(size_t needed)
{
    if (needed <= room_)
        return true;
    size_t room = room_;
    while (room < needed)
        room = std::min(room * 2, wire_ + 1);
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[room]);
    if (!bigger)
        return false;
    std::memcpy(bigger.get(), dest_, have_);
    owned_ = std::move(bigger);
    dest_ = owned_.get();
    room_ = room;
    return true;
}

asFeed asStreamDecoder::feed(const uint8_t *bytes, size_t n, size_t &used)
{
    used = 0;
    while (part_ != part::broken) {
        const size_t take = std::min(n - used, wanted());
        if (take != 0 && part_ == part::data && !_make_room(have_ + take + 1))
            return _break(asReadResult::error);
        if (take != 0)
            _take(bytes + used, take);
        have_ += take;
        used += take;
        if (wanted() != 0)
            return asFeed::need_more; // every byte given is taken
        asFeed r;
        if (part_ == part::header) {
            r = _header_done();
        } else if (part_ == part::data) {
            r = _data_done();
        } else {
            part_ = part::header;
            have_ = 0;
            r = asFeed::skipped;
        }
        if (r != asFeed::need_more)
            return r;
        // A data section follows its header: go on with the rest of the bytes.
    }
    return asFeed::broken;
}

asFeed asStreamDecoder::_header_done()
{
    if (keyed_)
        cipher_->decrypt(header_bytes_, header_bytes_, AS_HEADER_LEN, AS_CIPHER_MODE_CBC);
    as_decode_header(header_bytes_, AS_HEADER_LEN, header_);
    have_ = 0;
    if (header_.version != AS_PACKET_VERSION) {
        // Nothing in this header can be trusted, so the next packet's start
        // is unknown: the stream is over.
        return _break(asReadResult::other_version);
    }
    wire_ = as_wire_length(header_.length, keyed_);
    if (expected_ != 0 && header_.command != expected_) {
        // The rejected packet's data is passed over, so the next header is a header.
        if (wire_ == 0)
            return asFeed::skipped;
        part_ = part::skip;
        return asFeed::need_more;
    }
    if (header_.length == 0) {
        data_ = {};
        return asFeed::packet;
    }
    const bool fits = caller_buffer_.data() != nullptr && !(header_.flags & AS_FLAG_LONG_LENGTH) &&
                      static_cast<uint64_t>(wire_) + 1 <= caller_buffer_.size();
    if (fits) {
        dest_ = caller_buffer_.data();
        room_ = caller_buffer_.size();
    } else {
        // Memory grows with the bytes that arrive, not with the length a
        // header claims: a header alone never makes us take 16 MiB.
        room_ = std::min(wire_ + 1, AS_DECODER_FIRST_ROOM);
        owned_.reset(new (std::nothrow) uint8_t[room_]);
        if (!owned_)
            return _break(asReadResult::error);
        dest_ = owned_.get();
    }
    part_ = part::data;
    return asFeed::need_more;
}

asFeed asStreamDecoder::_data_done()
{
    part_ = part::header;
    have_ = 0;
    if (keyed_)
        cipher_->decrypt(dest_, dest_, wire_, AS_CIPHER_MODE_CBC);
    if (as_data_crc(dest_, header_.length) != header_.crc) {
        owned_.reset();
        dest_ = nullptr;
        return asFeed::crc_mismatch;
    }
    dest_[header_.length] = 0;
    data_.owned = std::move(owned_);
    data_.bytes = std::span<uint8_t>(dest_, header_.length);
    dest_ = nullptr;
    return asFeed::packet;
}
