#pragma once
// Results of the gateway connection steps, and what a step needs of the
// gateway link: one send, one read of an expected reply, and the cancel flag.
// The gateway interface gives the steps its socket through gwStepIo; tests
// give them a socket of their own or a table of replies.

#include <cstdint>

enum class gatewayResult : int {
    ok = 0,
    fail = 1, // also: the data path did not start; other gateway codes
    no_socket = 2,
    disconnected = 3, // the socket reported the stop or an error
    config = 5,       // the configuration overran, or failed to inflate or parse
    timeout = 6,
    code_88 = 7,
    auth = 8, // gateway code 97, or an authentication value mismatch
    code_87 = 15,
    cancel = 18, // the user cancelled the log-on
};

constexpr int code_of(gatewayResult r)
{
    return static_cast<int>(r);
}

// Gateway error codes (the u32 of an error reply) with results of their own.
enum : uint32_t {
    GW_ERROR_87 = 87,
    GW_ERROR_88 = 88,
    GW_ERROR_97 = 97,
};

// 87 -> 15, 88 -> 7, 97 -> 8, any other code -> 1.
gatewayResult gateway_error_result(uint32_t code);

class gwStepIo {
public:
    virtual ~gwStepIo() = default;
    // Sends one message to the gateway (encrypted when its SA exists): ok, or
    // the socket's fail, disconnected or timeout.
    virtual gatewayResult send_message(uint16_t command, const uint8_t *payload, uint32_t length) = 0;
    // Reads one message of the expected command (or the error command) into
    // buffer, of capacity `length` bytes; on 0 command holds the received
    // command and length its payload length. ok, timeout or the socket's code.
    virtual gatewayResult read_message(uint16_t &command, uint8_t *buffer, uint32_t &length) = 0;
    // The user's cancel flag.
    virtual bool cancelled() = 0;
};
