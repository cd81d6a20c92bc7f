// The control socket's frame decoder on arbitrary bytes in arbitrary pieces:
// frames are never longer than a request may be, what is held never exceeds
// one frame, and the frames handed out are exactly the stream's frames. The
// log masking runs on every frame text.
#include "ctlsocket/tubeMessage.h"
#include "ctlsocket/uiInterfaceBase.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the piece length (1 to 64), the rest is the stream.
    size_t piece = size_t(data[0] % 64) + 1;
    const uint8_t *stream = data + 1;
    size_t length = size - 1;

    tubeDecoder d;
    std::vector<std::string> frames;
    bool too_long = false;
    uint64_t now = 0;
    for (size_t pos = 0; pos < length && !too_long; pos += piece) {
        size_t n = length - pos < piece ? length - pos : piece;
        too_long = d.feed(stream + pos, n, now++, frames) == tubeDecoder::TD_TOO_LONG;
        if (d.held() > TUBE_HEADER_SIZE + TUBE_MAX_REQUEST)
            std::abort();
    }
    std::string again;
    for (const auto &f : frames) {
        if (f.size() > TUBE_MAX_REQUEST)
            std::abort();
        again += tube_encode(f);
        (void)ui_masked_text(f);
    }
    if (again.size() > length || std::memcmp(again.data(), stream, again.size()) != 0)
        std::abort();
    if (!too_long && again.size() + d.held() != length)
        std::abort();
    return 0;
}
