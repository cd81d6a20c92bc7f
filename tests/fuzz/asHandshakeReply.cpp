// R1 and R2 as the AS may send them. The first byte chooses the reply (even:
// R1, odd: R2 after the well-formed R1 of a fixed handshake) and its header
// result (bit 1: 211 for R1, 201 for R2; else 0); the rest is the data.
#include <cstdint>
#include <cstring>
#include <string>

#include "control/asCommands.h"
#include "control/asHandshake.h"

namespace {

uint8_t next_byte;
bool counting_random(uint8_t *out, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = next_byte++;
    return true;
}

// The fixed handshake's R1: password "pw", Ni = 00..1f, Nr = 40..5f.
const uint8_t R1[] = {0x08, 0x01, 0x1a, 0x38, 0x0a, 0x20, 0x65, 0x29, 0x7e, 0x60, 0xac, 0x48,
                      0x34, 0x8e, 0x72, 0xb6, 0xcf, 0x77, 0xb8, 0x4b, 0x47, 0x0c, 0x07, 0x62,
                      0xea, 0x42, 0x13, 0x0e, 0xb4, 0x78, 0xf2, 0x72, 0xc8, 0xec, 0x3e, 0x8b,
                      0xc5, 0xe9, 0x12, 0x14, 0xd9, 0x81, 0x39, 0xa1, 0x08, 0x43, 0x76, 0x0e,
                      0x6b, 0xd8, 0xe7, 0xa5, 0x43, 0x26, 0x44, 0x00, 0x99, 0xc2, 0xfe, 0xfa};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    next_byte = 0;
    asHandshake hs(counting_random);
    asAuthInput in;
    in.account = "alice@test";
    in.password = "pw";
    std::string msg;
    if (hs.build_i1(in, msg) != LR_OK)
        __builtin_trap();
    asCandidate target;
    asCodeEffect effect;
    if (!(mode & 1)) {
        int r = hs.accept_r1(CNC_AUTH1, (mode & 2) ? 211 : 0, data + 1, size - 1, target, &effect);
        if (r == LR_REDIRECT && !target.is_name && target.address.family != 2 && target.address.family != 30)
            __builtin_trap();
        if (r == LR_OK && hs.build_i2(msg) != LR_OK)
            __builtin_trap();
        return 0;
    }
    if (hs.accept_r1(CNC_AUTH1, 0, R1, sizeof R1, target, &effect) != LR_OK || hs.build_i2(msg) != LR_OK)
        __builtin_trap();
    int r = hs.accept_r2(CNC_AUTH2, (mode & 2) ? 201 : 0, data + 1, size - 1, &effect);
    asSessionKeys keys;
    if (hs.session_keys(keys) != (r == LR_OK))
        __builtin_trap();
    return 0;
}
