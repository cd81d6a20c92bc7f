// The AS stream decoder fed arbitrary bytes directly, no socket in between.
// The first byte chooses plain or enciphered reading, the caller's buffer
// size, the expected command and whether the bytes come whole or in small
// pieces; the decoder takes packets until the bytes run out, it breaks or 64
// packets have come out.
#include <cstdint>
#include <cstring>

#include "os/asDecoder.h"
#include "os/asFraming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536 + 64)
        return 0;
    asPacketHeader h;
    if (as_decode_header(data + 1, size - 1, h)) {
        uint8_t again[AS_HEADER_LEN];
        as_encode_header(h, again);
        if (again[1] != data[2] || again[2] != data[3] || again[3] != data[4] || again[4] != data[5])
            __builtin_trap();
    }

    static asStreamDecoder dec; // one cipher context for the run; reset per input
    static uint8_t mine[4096];
    dec.reset();
    if (data[0] & 1) {
        static const uint8_t key[32] = {1, 2, 3}, iv[16] = {4, 5, 6};
        dec.set_key(key, iv);
    }
    const size_t capacity = data[0] & 2 ? sizeof mine : 16;
    dec.expect((data[0] & 4) ? 7 : 0, {mine, capacity});
    // Pieces of 1, 8, 15 ... 106 bytes: headers and cipher blocks split anywhere.
    const size_t piece = (data[0] & 8) ? 1 + (data[0] >> 4) * 7u : size;

    // Up to 64 packets an input, as many reads as a session makes in a row.
    size_t off = 1;
    for (int packets = 0; off < size && packets < 64;) {
        const size_t n = size - off < piece ? size - off : piece;
        size_t used = 0;
        const size_t wanted = dec.wanted();
        asFeed r = dec.feed(data + off, n, used);
        if (used > n || (r == asFeed::need_more && (used != n || dec.wanted() == 0)) ||
            (r != asFeed::broken && used == 0 && wanted != 0))
            __builtin_trap(); // progress: a feed takes what it can and never more
        off += used;
        if (r != asFeed::need_more)
            ++packets;
        if (r == asFeed::packet) {
            asPacketData d = dec.take_data();
            const asPacketHeader &got = dec.header();
            if (d.bytes.size() != got.length || got.version != AS_PACKET_VERSION)
                __builtin_trap();
            if (got.length != 0) {
                if (d.bytes.data()[got.length] != 0)
                    __builtin_trap();
                const bool in_mine = d.bytes.data() == mine;
                if (in_mine == (d.owned != nullptr) ||
                    (in_mine && as_wire_length(got.length, dec.keyed()) + 1 > capacity))
                    __builtin_trap();
                if (as_data_crc(d.bytes.data(), got.length) != got.crc)
                    __builtin_trap();
            }
        }
        if (r == asFeed::broken) {
            size_t more = 0;
            if (dec.feed(data + off, size - off, more) != asFeed::broken || more != 0 || dec.wanted() != 0)
                __builtin_trap();
            break;
        }
    }
    return 0;
}
