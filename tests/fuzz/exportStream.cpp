// The log export's stream reader on arbitrary bytes in arbitrary pieces:
// every step stays within its buffer, a record's length fits behind the
// header, and the reader always comes to the end of the stream.
#include "services/discoveryPacket.h"
#include "services/exportLogClient.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct pieceSource : exportByteSource {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    size_t piece; // bytes a read may take before it "times out"
    result read_exact(uint8_t *buffer, uint32_t length, bool packet_start) override
    {
        if (pos == size)
            return broken;
        size_t n = length;
        if (n > size - pos) {
            pos = size;
            return broken;
        }
        if (packet_start && piece == 1 && (data[pos] & 1)) {
            ++pos; // a pause before a packet: idle
            return idle;
        }
        std::memcpy(buffer, data + pos, n);
        pos += n;
        return ok;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    pieceSource src;
    src.piece = data[0] % 4;
    src.data = data + 1;
    src.size = size - 1;
    std::vector<uint8_t> buffer(DISCOVERY_MAX_LENGTH);
    for (size_t steps = 0; steps <= size + 1; ++steps) {
        uint16_t length = 0;
        exportStep s = export_next_packet(src, buffer.data(), length);
        if (s == exportStep::ended)
            return 0;
        if (s == exportStep::record && length > DISCOVERY_MAX_PAYLOAD)
            abort();
        if (s == exportStep::record) {
            uint8_t header[EXPORT_RECORD_HEADER_SIZE];
            export_seal_record(export_seed(0), buffer.data() + DISCOVERY_HEADER_SIZE, length, header);
        }
    }
    abort(); // every step consumes bytes: the stream must have ended
}
