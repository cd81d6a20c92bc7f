#pragma once
// A scripted gateway for the step functions: each read takes the next reply
// of the script; every send is recorded.
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "tunnel/gatewayResult.h"

struct scriptedReply {
    int result = 0;       // the read's result (a gatewayResult code)
    uint16_t command = 0; // reply command
    std::vector<uint8_t> payload;
    bool cancel = false; // set the cancel flag when this read happens
};

class scriptedIo : public gwStepIo {
public:
    struct sent {
        uint16_t command;
        std::vector<uint8_t> payload;
    };
    std::vector<sent> sends;
    std::deque<scriptedReply> replies;
    // Replies made from the request just sent (run when the script is empty).
    std::function<scriptedReply(const sent &)> answer;
    int send_result = 0;
    bool cancel = false;

    gatewayResult send_message(uint16_t command, const uint8_t *payload, uint32_t length) override
    {
        sends.push_back({command, std::vector<uint8_t>(payload, payload + length)});
        return static_cast<gatewayResult>(send_result);
    }
    gatewayResult read_message(uint16_t &command, uint8_t *buffer, uint32_t &length) override
    {
        scriptedReply r;
        if (!replies.empty()) {
            r = replies.front();
            replies.pop_front();
        } else if (answer) {
            r = answer(sends.back());
        } else {
            r.result = code_of(gatewayResult::timeout);
        }
        if (r.cancel)
            cancel = true;
        if (r.result != 0)
            return static_cast<gatewayResult>(r.result);
        if (r.payload.size() > length)
            return gatewayResult::timeout; // too large for the caller: never fits
        command = r.command;
        length = static_cast<uint32_t>(r.payload.size());
        if (length)
            std::memcpy(buffer, r.payload.data(), length);
        return gatewayResult::ok;
    }
    bool cancelled() override { return cancel; }
    size_t count(uint16_t command) const
    {
        size_t n = 0;
        for (const auto &s : sends)
            n += s.command == command;
        return n;
    }
};
