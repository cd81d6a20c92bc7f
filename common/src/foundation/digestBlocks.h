#pragma once
// Input buffering shared by the 64-byte-block digests (MD5, SHA-1) that keep
// their bit count as two 32-bit words (low word first) and a partial block:
// whole blocks go to the compression straight from the input, the rest waits
// in the buffer for the next update or the final padding.

#include <cstddef>
#include <cstdint>
#include <cstring>

using digest_transform_fn = void (*)(uint32_t *state, const uint8_t *blocks, size_t count);

inline void digest_blocks_update(uint32_t *state, uint8_t (&buffer)[64], uint32_t (&count)[2],
                                 digest_transform_fn transform, const void *data, uint32_t length)
{
    if (length == 0)
        return;
    const uint8_t *in = static_cast<const uint8_t *>(data);
    uint32_t index = (count[0] >> 3) & 63;
    const uint32_t bits = length << 3;
    if ((count[0] += bits) < bits)
        ++count[1];
    count[1] += length >> 29;

    uint32_t i = 0;
    if (index + length >= 64) {
        const uint32_t room = 64 - index;
        if (index) {
            std::memcpy(buffer + index, in, room);
            transform(state, buffer, 1);
            i = room;
        }
        const uint32_t whole = (length - i) / 64;
        transform(state, in + i, whole);
        i += whole * 64;
        index = 0;
    }
    std::memcpy(buffer + index, in + i, length - i);
}
