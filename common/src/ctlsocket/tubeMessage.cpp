/*
 * Builds length-prefixed frames and cuts a received byte stream back into texts. feed() gathers
 * one frame at a time in buffer_, over as many calls as it takes, and the arrival time of its
 * first byte is what expired() and deadline() count from. After an oversized length it refuses all
 * input until reset().
 */
#include "ctlsocket/tubeMessage.h"

#include <cstring>

std::string tube_encode(const std::string &text)
{
    uint32_t length = static_cast<uint32_t>(text.size());
    std::string frame(TUBE_HEADER_SIZE + text.size(), '\0');
    std::memcpy(&frame[0], &length, TUBE_HEADER_SIZE);
    if (!text.empty())
        std::memcpy(&frame[TUBE_HEADER_SIZE], text.data(), text.size());
    return frame;
}

void tubeDecoder::reset()
{
    buffer_.clear();
    started_ms_ = 0;
    broken_ = false;
}

tubeDecoder::status tubeDecoder::feed(const uint8_t *data, size_t length, uint64_t now_ms,
                                      std::vector<std::string> &frames)
{
    if (broken_)
        return TD_TOO_LONG;
    size_t pos = 0;
    while (pos < length) {
        // Later bytes of the same frame do not restart the clock, so trickling them in gains a
        // client no time.
        if (buffer_.empty())
            started_ms_ = now_ms;
        // Take the header first, then exactly the body it declares, so the
        // buffer never holds more than one frame.
        size_t want;
        if (buffer_.size() < TUBE_HEADER_SIZE) {
            want = TUBE_HEADER_SIZE - buffer_.size();
        } else {
            uint32_t declared;
            std::memcpy(&declared, buffer_.data(), TUBE_HEADER_SIZE);
            // With a 4-byte header, a declared length of 10 and 6 bytes held, 8 are still wanted.
            want = TUBE_HEADER_SIZE + declared - buffer_.size();
        }
        size_t take = length - pos < want ? length - pos : want;
        buffer_.append(reinterpret_cast<const char *>(data) + pos, take);
        pos += take;
        if (buffer_.size() < TUBE_HEADER_SIZE)
            break;
        uint32_t declared;
        std::memcpy(&declared, buffer_.data(), TUBE_HEADER_SIZE);
        if (declared > TUBE_MAX_REQUEST) {
            broken_ = true;
            buffer_.clear();
            return TD_TOO_LONG;
        }
        // A declared length of 0 is complete with its header and yields an empty text.
        if (buffer_.size() == TUBE_HEADER_SIZE + declared) {
            frames.emplace_back(buffer_, TUBE_HEADER_SIZE);
            buffer_.clear();
        }
    }
    return TD_OK;
}
