#pragma once
// Compresses or uncompresses a whole buffer with zlib.
//
// compress: out receives a new[] buffer of compressBound(length) bytes
// holding the zlib stream, length the stream's size.
// uncompress: the caller announces the uncompressed size in length; out
// receives a new[] buffer of that size holding the data, length the size
// produced.
// On success the caller releases out with delete[]. On any failure (bad
// stream, announced size too small, no memory) the result is false and out
// and length are left as they were.

#include <cstdint>

bool compress_buffer(const uint8_t *input, uint32_t input_length, uint8_t *&out, uint32_t &length,
                     bool compress);
