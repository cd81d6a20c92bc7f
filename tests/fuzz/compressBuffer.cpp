// Uncompressing outside input: the first two bytes announce the size (as a
// peer's header would), the rest is the stream. Nothing is read or written
// out of bounds, and what comes out compresses back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/compressBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t announced = (uint32_t(data[0]) << 8 | data[1]) * 4u;
    uint8_t *out = nullptr;
    uint32_t len = announced;
    if (!compress_buffer(data + 2, static_cast<uint32_t>(size - 2), out, len, false)) {
        if (out != nullptr || len != announced)
            std::abort();
        return 0;
    }
    if (len > announced)
        std::abort();
    uint8_t *z = nullptr;
    uint32_t zlen = 0;
    if (!compress_buffer(out, len, z, zlen, true))
        std::abort();
    uint8_t *back = nullptr;
    uint32_t blen = len;
    if (!compress_buffer(z, zlen, back, blen, false) || blen != len ||
        (len && std::memcmp(back, out, len) != 0))
        std::abort();
    delete[] out;
    delete[] z;
    delete[] back;
    return 0;
}
