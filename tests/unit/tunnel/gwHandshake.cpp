// The gateway handshake: the message builders and checks against an
// independent gateway side (gwOracle.h), K0 from passwords, and
// the steps' attempts, results and faults over a scripted gateway.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "gwOracle.h"
#include "gwSteps.h"
#include "testUtil.h"
#include "tunnel/gwHandshake.h"
#include "tunnel/gwPacket.h"

namespace {

using testutil::hex;
using namespace gworacle;

// Inputs for suite (50, 30). The default password has to stay the one handshakeRun gives its
// oracleGateway: both sides derive K0 from it, and with different passwords the oracle answers I2
// with an empty payload.
gwLinkInput input(const std::string &password = "secret1")
{
    gwLinkInput in;
    in.devdomain = "dev1.example";
    in.password = password;
    in.algo_type = 50;
    in.hmac_type = 30;
    ip_from_string(in.gw_addr, "198.18.0.1");
    in.gw_port = 0x9411;
    return in;
}

TEST(gwHandshake, heloAndI1)
{
    uint8_t helo[GW_HELO_LEN];
    // The suite goes out as wire codes, not as the configured numbers: 50 becomes 12 (0c) at
    // offset 4 and 30 becomes 1 at offset 12. For (10, 10) the same two places hold 11 (0b) and 3.
    gw_build_helo(50, 30, helo);
    EXPECT_EQ(hex(helo, sizeof helo), "000000690000000c0000000c000000010000000001");
    gw_build_helo(10, 10, helo);
    EXPECT_EQ(hex(helo + 4, 4) + hex(helo + 12, 4), "0000000b00000003");

    // The domain field is 128 bytes and keeps at most 127 characters, so it ends in a zero byte
    // even for long names: lengths 128 and 300 are both cut to 127.
    struct row {
        size_t length;
        size_t kept;
    } rows[] = {{0, 0}, {12, 12}, {127, 127}, {128, 127}, {300, 127}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.length);
        const std::string domain(r.length, 'd');
        uint8_t i1[GW_I1_LEN];
        gw_build_i1(domain, i1);
        for (size_t i = 0; i < 128; ++i)
            ASSERT_EQ(i1[i], i < r.kept ? 'd' : 0) << i;
        // The digest that follows at offset 128 covers the whole zero-padded field, not just the
        // characters of the name.
        uint8_t sha[20];
        EVP_Digest(i1, 128, sha, nullptr, EVP_sha1(), nullptr);
        EXPECT_EQ(hex(i1 + 128, 20), hex(sha, 20));
    }
}

TEST(gwHandshake, k0FromPassword)
{
    const std::string h = "5eb65d433a752f20d1da4eb86c784c8a"; // MD5("secret")
    // Plain text is hashed with MD5, while hashed text is decoded from hex in either case, so the
    // first three rows end in the same K0. Hashed text must be exactly 32 hex digits; an even
    // length alone, as with 34, is not enough.
    struct row {
        std::string text;
        bool hashed;
        bool ok;
        std::string k0;
    } rows[] = {
        {"secret", false, true, h},
        {h, true, true, h},
        {"5EBE2294ECD0E0F08EAB7690D2A6EE69", true, true, h},
        {h + "00", true, false, ""},        // 34 characters
        {h.substr(0, 31), true, false, ""}, // odd
        {"xyz", true, false, ""},
        {"5ebe2294ecd0e0f08eab7690d2a6ee6g", true, false, ""}, // not hex
        {"", true, false, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        uint8_t k0[16] = {};
        EXPECT_EQ(gw_derive_k0(r.text, r.hashed, k0), r.ok);
        // The content of k0 is only specified on success, so the refused rows check the return
        // value alone.
        if (r.ok) {
            EXPECT_EQ(hex(k0, 16), r.k0);
        }
    }
}

TEST(gwHandshake, messagesAgainstIndependentGateway)
{
    oracleGateway gw("secret1");
    handshakeKeys keys;
    ASSERT_TRUE(gw_derive_k0("secret1", false, keys.k0));
    gw_derive_keys(keys);
    // K is K0 followed by MD5(K0), 16 + 16 bytes. If the two sides differed here, none of the
    // messages below would check.
    EXPECT_EQ(hex(keys.k, 32), hex(gw.k));
    ASSERT_TRUE(gw_random_bytes(keys.nc, 32));
    uint8_t i2[GW_AUTH_MSG_LEN];
    gw_build_i2(keys, i2);
    // The oracle decrypts the nonce and compares its HMAC before it answers, so a 52-byte reply
    // (32 encrypted + 20 HMAC) already proves that I2 was well formed.
    const bytes r2 = gw.r2(bytes(i2, i2 + sizeof i2));
    ASSERT_EQ(r2.size(), 52u);
    EXPECT_EQ(hex(gw.nc), hex(keys.nc, 32));
    // A good R2 leaves the gateway's nonce in keys.ng. This has to come before gw_build_i3,
    // because the oracle accepts an I3 only if it carries that nonce.
    ASSERT_TRUE(gw_check_r2(keys, r2.data(), 52));
    EXPECT_EQ(hex(keys.ng, 32), hex(gw.ng));

    uint8_t i3[GW_AUTH_MSG_LEN];
    gw_build_i3(keys, i3);
    // gw_check_r3 only authenticates R3 and hands out the verdict: it returns true for 87 as well
    // as for 0. Turning a verdict into a result is left to the step.
    for (uint32_t verdict : {0u, 87u, 0xFFFFFFFFu}) {
        const bytes r3 = gw.r3(bytes(i3, i3 + sizeof i3), verdict);
        ASSERT_EQ(r3.size(), 52u);
        // Starts at a value that is not among the verdicts tried, so a check that never writes it
        // is noticed.
        uint32_t got = 1;
        ASSERT_TRUE(gw_check_r3(keys, r3.data(), 52, got));
        EXPECT_EQ(got, verdict);
        bytes bad = r3;
        // Bytes 32 to 51 are the HMAC; changing the last one also catches a comparison that stops
        // early.
        bad[51] ^= 1;
        EXPECT_FALSE(gw_check_r3(keys, bad.data(), 52, got));
        EXPECT_FALSE(gw_check_r3(keys, r3.data(), 51, got));
    }
    bytes bad = r2;
    // Byte 40 lies in the HMAC too, so the encrypted nonce is intact and only the HMAC comparison
    // can refuse this R2.
    bad[40] ^= 1;
    EXPECT_FALSE(gw_check_r2(keys, bad.data(), 52));
}

// ---- the steps ----

scriptedReply reply(uint16_t cmd, bytes payload = {})
{
    // The fields are the result of the read (0 when something arrived), the command, the payload,
    // and whether the cancel comes with it.
    return {0, cmd, std::move(payload), false};
}
scriptedReply error_reply(uint32_t code)
{
    return reply(GW_CMD_ERROR, be32(code));
}
scriptedReply failure(int result)
{
    return {result, 0, {}, false};
}

// HELO is sent at most three times. A time-out or an error reply leads to another send, whereas a
// disconnect or a cancel ends the step at once, even if a good reply came along with the cancel.
TEST(gwHandshake, helloAttempts)
{
    struct row {
        const char *what;
        std::vector<scriptedReply> script;
        int want;
        size_t sends;
    } rows[] = {
        {"answered", {reply(GW_CMD_HELO, bytes(21))}, 0, 1},
        {"three error replies count as done", {error_reply(4), error_reply(4), error_reply(4)}, 0, 3},
        {"silence", {}, 6, 3},
        {"time-out, then the reply", {failure(6), reply(GW_CMD_HELO, bytes(21))}, 0, 2},
        {"disconnected", {failure(3)}, 3, 1},
        {"cancelled while reading", {{6, 0, {}, true}}, 18, 1},
        {"cancelled with the reply", {{0, GW_CMD_HELO, bytes(21), true}}, 18, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        scriptedIo io;
        io.replies.assign(r.script.begin(), r.script.end());
        gwLinkInput in = input();
        handshakeKeys keys;
        gwHandshake hs(io, in, keys);
        EXPECT_EQ(code_of(hs.process_hello()), r.want);
        EXPECT_EQ(io.sends.size(), r.sends);
        // Together with the line above this shows that the step sends nothing but HELO.
        EXPECT_EQ(io.count(GW_CMD_HELO), r.sends);
    }
}

// Codes 87, 88 and 97 have results of their own and the others tried here become the general
// failure 1. That includes code 0: an error reply is never taken for success.
TEST(gwHandshake, errorCodes)
{
    struct row {
        uint32_t code;
        int want;
    } rows[] = {{87, 15}, {88, 7}, {97, 8}, {4, 1}, {7, 1}, {96, 1}, {0, 1}};
    for (const auto &r : rows) {
        EXPECT_EQ(code_of(gateway_error_result(r.code)), r.want) << r.code;
        scriptedIo io;
        io.replies = {error_reply(r.code)};
        gwLinkInput in = input();
        handshakeKeys keys;
        gwHandshake hs(io, in, keys);
        EXPECT_EQ(code_of(hs.process_R1()), r.want) << r.code;
        // Unlike in the HELO step, an error reply ends this one after a single send.
        EXPECT_EQ(io.sends.size(), 1u);
    }
    // An error reply too short for its code.
    scriptedIo io;
    // Two bytes cannot hold the 32-bit code, so this must give the general failure and not the
    // result of code 87.
    io.replies = {reply(GW_CMD_ERROR, {0, 87})};
    gwLinkInput in = input();
    handshakeKeys keys;
    gwHandshake hs(io, in, keys);
    EXPECT_EQ(hs.process_R1(), gatewayResult::fail);
}

// The whole handshake against the oracle, with the faults of its last steps.
struct handshakeRun {
    scriptedIo io;
    oracleGateway gw{"secret1"};
    gwLinkInput in = input();
    handshakeKeys keys;
    uint32_t verdict = 0;
    bool alter_r2 = false, alter_r3 = false, table_refuses = false;
    int added = 0;
    gatewaySaParams params;

    handshakeRun()
    {
        // The lambda keeps a pointer to this object, so a handshakeRun must stay where it was
        // built and not be copied or moved.
        io.answer = [this](const scriptedIo::sent &s) {
            switch (s.command) {
            case GW_CMD_I2: {
                bytes r2 = gw.r2(s.payload);
                if (alter_r2)
                    r2[51] ^= 1;
                return reply(GW_CMD_R2, r2);
            }
            case GW_CMD_I3: {
                bytes r3 = gw.r3(s.payload, verdict);
                if (alter_r3)
                    r3[51] ^= 1;
                return reply(GW_CMD_R3, r3);
            }
            default:
                // Other commands get a time-out. The run starts at I2, so neither HELO nor I1 has
                // to be answered.
                return failure(6);
            }
        };
    }
    int run()
    {
        gwHandshake hs(io, in, keys);
        // R2 and R3 must run in this order on the same keys: the first step fills in the nonces
        // that the second one uses.
        gatewayResult r = hs.process_R2();
        if (r != gatewayResult::ok)
            return code_of(r);
        // The callback stands in for the SA table; its return value tells the step whether the SA
        // was taken, and false turns a good handshake into a failure.
        return code_of(hs.process_R3([this](const gatewaySaParams &p) {
            ++added;
            params = p;
            return !table_refuses;
        }));
    }
};

TEST(gwHandshake, secondHalf)
{
    {
        handshakeRun h;
        EXPECT_EQ(h.run(), 0);
        EXPECT_EQ(h.added, 1);
        // The secret of the new SA is the gateway's nonce, which both ends know only after a good
        // R2.
        EXPECT_EQ(hex(h.params.secret, 32), hex(h.gw.ng));
        EXPECT_EQ(h.params.algo_type, 50u);
        EXPECT_EQ(h.params.hmac_type, 30u);
        EXPECT_EQ(h.params.sa_type, 3);
        EXPECT_EQ(h.params.is_gateway, 1);
        EXPECT_EQ(h.params.link_port, 0x9411);
        EXPECT_EQ(h.params.send_port, 0x9411);
        EXPECT_EQ(ip_to_string(h.params.link_addr), "198.18.0.1");
        EXPECT_EQ(h.params.vip.family, 0u);
    }
    // The verdicts map to the same results as the codes of error replies, for example 87 to 15.
    // One I2 in each row means that a bad HMAC is not answered with a retry.
    struct row {
        const char *what;
        uint32_t verdict;
        bool alter_r2, alter_r3, refuses;
        int want;
        size_t i2_sends;
    } rows[] = {
        {"R2 HMAC altered: no second I2", 0, true, false, false, 8, 1},
        {"R3 HMAC altered", 0, false, true, false, 8, 1},
        {"verdict 87", 87, false, false, false, 15, 1},
        {"verdict 88", 88, false, false, false, 7, 1},
        {"verdict 97", 97, false, false, false, 8, 1},
        {"verdict 4", 4, false, false, false, 1, 1},
        {"the SA table refuses the SA", 0, false, false, true, 1, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        handshakeRun h;
        h.verdict = r.verdict;
        h.alter_r2 = r.alter_r2;
        h.alter_r3 = r.alter_r3;
        h.table_refuses = r.refuses;
        EXPECT_EQ(h.run(), r.want);
        EXPECT_EQ(h.io.count(GW_CMD_I2), r.i2_sends);
        // Only the row where the table refuses gets as far as the callback; the others must stop
        // before any SA is offered.
        EXPECT_EQ(h.added, r.refuses ? 1 : 0);
    }
}

// K0 and the nonce are prepared before anything is sent, so a bad hash or a failing random source
// leaves the link silent.
TEST(gwHandshake, noI2WithoutKeyOrNonce)
{
    struct row {
        const char *what;
        std::string password;
        bool hashed;
        gwRandomFn random;
    } rows[] = {
        {"34-character hash", "5eb65d433a752f20d1da4eb86c784c8a00", true, gw_random_bytes},
        {"hash xyz", "xyz", true, gw_random_bytes},
        {"no randomness", "secret1", false, [](uint8_t *, size_t) { return false; }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        scriptedIo io;
        gwLinkInput in = input(r.password);
        in.hashed = r.hashed;
        in.random = r.random;
        handshakeKeys keys;
        gwHandshake hs(io, in, keys);
        EXPECT_EQ(hs.process_R2(), gatewayResult::fail);
        EXPECT_TRUE(io.sends.empty());
        EXPECT_EQ(hex(keys.nc, 32), std::string(64, '0')); // never a made-up nonce
    }
}

TEST(gwHandshake, noncesDiffer)
{
    uint8_t a[32], b[32];
    ASSERT_TRUE(gw_random_bytes(a, 32));
    ASSERT_TRUE(gw_random_bytes(b, 32));
    EXPECT_NE(hex(a, 32), hex(b, 32));
    // A buffer filled with one repeated value would be no nonce, even if two draws happened to
    // differ.
    const uint8_t eights[32] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
                                8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
    EXPECT_NE(hex(a, 32), hex(eights, 32));
}

} // namespace
