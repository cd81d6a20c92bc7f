/*
 * Runs zlib in one call, in either direction, into a temporary buffer that frees itself on failure
 * and passes to the caller only on success.
 */
#include "foundation/compressBuffer.h"

#include <memory>
#include <new>

#include <zlib.h>

bool compress_buffer(const uint8_t *input, uint32_t input_length, uint8_t *&out, uint32_t &length,
                     bool compress)
{
    static const uint8_t empty = 0;
    if (!input)
        input = &empty;
    const uLong capacity = compress ? compressBound(input_length) : length;
    // An announced size of 0 still allocates one byte, though zlib is told the capacity is 0.
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[capacity ? capacity : 1]);
    if (!buf)
        return false;
    uLongf produced = capacity;
    const int rc = compress ? compress2(buf.get(), &produced, input, input_length, Z_DEFAULT_COMPRESSION)
                            : uncompress(buf.get(), &produced, input, input_length);
    if (rc != Z_OK)
        return false;
    out = buf.release();
    length = static_cast<uint32_t>(produced);
    return true;
}
