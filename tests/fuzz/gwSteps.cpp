// The gateway steps (HELO to the build, as the establish runs them) over a
// link whose every send result and reply comes from outside input: each send
// takes one byte (its result), each read three and a payload (its result, its
// command, its length, then that many bytes), one bit of each also raises
// the cancel flag. Whatever the gateway sends, each step ends with one of
// its results and reads no reply past the length it was given.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tunnel/gwConfig.h"
#include "tunnel/gwHandshake.h"
#include "tunnel/gwPacket.h"

namespace {

class fuzzedLink : public gwStepIo {
public:
    fuzzedLink(const uint8_t *data, size_t size) : p_(data), n_(size) {}

    gatewayResult send_message(uint16_t, const uint8_t *, uint32_t length) override
    {
        if (length > GW_MAX_PAYLOAD)
            std::abort(); // a step sent a request the link would refuse
        return result_of(take());
    }
    gatewayResult read_message(uint16_t &command, uint8_t *buffer, uint32_t &length) override
    {
        if (cancel_ || at_ >= n_)
            return gatewayResult::timeout; // the real link reads nothing then
        const uint8_t how = take();
        const uint8_t which = take();
        uint32_t size = take();
        const gatewayResult r = result_of(how);
        if (r != gatewayResult::ok)
            return r;
        // The expected command, the error command, or another one.
        command = which % 3 == 0 ? command : which % 3 == 1 ? uint16_t(GW_CMD_ERROR) : uint16_t(which);
        size = size == 255 ? GW_AUTH_MSG_LEN : size; // now and then the size an R2 or R3 has
        size = uint32_t(std::min<size_t>(size, n_ - at_));
        if (size > length)
            return gatewayResult::timeout; // the link drops a reply that does not fit
        std::memcpy(buffer, p_ + at_, size);
        at_ += size;
        length = size;
        if (command == GW_CMD_CONFIG_GET && size == GW_CONFIG_HEADER_LEN)
            buffer[0] = buffer[1] = 0; // a total under 64 KiB: each run stays small
        return gatewayResult::ok;
    }
    bool cancelled() override { return cancel_; }

private:
    uint8_t take()
    {
        if (at_ >= n_)
            return 0x43; // a time-out from here on (0x43 % 5 == 2)
        const uint8_t b = p_[at_++];
        cancel_ = cancel_ || b == 0xC3;
        return b;
    }
    static gatewayResult result_of(uint8_t b)
    {
        switch (b % 5) {
        case 0:
        case 1:
            return gatewayResult::ok;
        case 2:
            return gatewayResult::timeout;
        case 3:
            return gatewayResult::disconnected;
        default:
            return gatewayResult::fail;
        }
    }
    const uint8_t *p_;
    size_t n_;
    size_t at_ = 0;
    bool cancel_ = false;
};

bool known(gatewayResult r)
{
    switch (r) {
    case gatewayResult::ok:
    case gatewayResult::fail:
    case gatewayResult::disconnected:
    case gatewayResult::config:
    case gatewayResult::timeout:
    case gatewayResult::code_88:
    case gatewayResult::auth:
    case gatewayResult::code_87:
    case gatewayResult::cancel:
        return true;
    default:
        return false;
    }
}

bool fixed_nonce(uint8_t *out, size_t length)
{
    std::memset(out, 0x5A, length);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzedLink link(data, size);
    gwLinkInput in;
    in.devdomain = "dev1.example";
    in.password = "secret1";
    in.random = fixed_nonce;
    handshakeKeys keys;
    gwHandshake hs(link, in, keys);
    gwVipConfig config;
    // Every step runs, whatever the one before returned: each is fed bytes.
    const gatewayResult results[] = {
        hs.process_hello(),
        hs.process_R1(),
        hs.process_R2(),
        hs.process_R3([](const gatewaySaParams &) { return true; }),
        gw_get_config(link, config),
        gw_build_tunnel(link),
    };
    for (gatewayResult r : results)
        if (!known(r))
            std::abort();
    return 0;
}
