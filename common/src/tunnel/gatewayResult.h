#pragma once
// Results of the gateway connection steps, and what a step needs of the
// gateway link: one send, one read of an expected reply, and the cancel flag.
// The gateway interface gives the steps its socket through gwStepIo; tests
// give them a socket of their own or a table of replies.

#include <cstdint>

enum gatewayResult : int {
    GW_RESULT_OK = 0,
    GW_RESULT_FAIL = 1,
    GW_RESULT_NO_SOCKET = 2,
    GW_RESULT_DISCONNECTED = 3,
    GW_RESULT_CONFIG = 5,
    GW_RESULT_TIMEOUT = 6,
    GW_RESULT_CODE_88 = 7,
    GW_RESULT_AUTH = 8,
    GW_RESULT_CODE_87 = 15,
    GW_RESULT_CANCEL = 18,
};

// Gateway error codes (the u32 of an error reply) with results of their own.
enum : uint32_t {
    GW_ERROR_87 = 87,
    GW_ERROR_88 = 88,
    GW_ERROR_97 = 97,
};

// 87 -> 15, 88 -> 7, 97 -> 8, any other code -> 1.
int gateway_error_result(uint32_t code);

class gwStepIo {
public:
    virtual ~gwStepIo() = default;
    // Sends one message to the gateway (encrypted when its SA exists); a
    // gatewayResult (0, or the socket's 1, 3 or 6).
    virtual int send_message(uint16_t command, const uint8_t *payload, uint32_t length) = 0;
    // Reads one message of the expected command (or the error command) into
    // buffer, of capacity `length` bytes; on 0 command holds the received
    // command and length its payload length. 0, 6 or the socket's code.
    virtual int read_message(uint16_t &command, uint8_t *buffer, uint32_t &length) = 0;
    // The user's cancel flag.
    virtual bool cancelled() = 0;
};
