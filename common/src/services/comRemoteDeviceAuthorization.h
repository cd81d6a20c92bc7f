#pragma once

#include <cstdint>
#include <vector>

#include "os/communication.h"
#include "services/daregPacket.h"

// Result of send_message and read_message.
enum daregIoResult : int {
    DAREG_IO_OK = 0,
    DAREG_IO_WRONG_COMMAND = 1,
    DAREG_IO_RECV_FAIL = 3, // also the send failure, and a section over DAREG_MAX_RECEIVE
    DAREG_IO_WRONG_VERSION = 4,
    DAREG_IO_CRC_MISMATCH = 5,
    DAREG_IO_TIMEOUT = 6,
};

// The TCP client of the device authorization service: one connection per
// registration, whole messages in both directions.
class comRemoteDeviceAuthorization : public communicationBase {
public:
    ~comRemoteDeviceAuthorization() override = default;

    // A non-blocking TCP socket of the address's own family, connected within
    // `wait`; the socket is closed again on failure.
    bool connect(const ipAddress &address, uint16_t port, waitTimeout wait);
    // At most DAREG_MAX_SEND bytes of data.
    daregIoResult send_message(uint16_t command, uint16_t length, uint8_t parameter, const uint8_t *data,
                               waitTimeout wait);
    // Reads one message: the header, then exactly its data section, each
    // within `wait` (a section that comes in several segments is joined).
    // `command` in: the expected command (0 any); out: the one received.
    daregIoResult read_message(uint16_t &command, uint16_t &parameter, std::vector<uint8_t> &data,
                               waitTimeout wait);

private:
    // Exactly `length` bytes before the deadline `wait` gives from now.
    socketState _read_exact(uint8_t *buffer, uint32_t length, waitTimeout wait);
};
