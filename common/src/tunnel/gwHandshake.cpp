#include "tunnel/gwHandshake.h"

#include <arpa/inet.h>

#include <cstring>

#include "foundation/aes.h"
#include "foundation/byteOrder.h"
#include "foundation/digests.h"
#include "foundation/logger.h"
#include "foundation/randomBytes.h"
#include "tunnel/cipherSuite.h"
#include "tunnel/gwPacket.h"

gatewayResult gateway_error_result(uint32_t code)
{
    switch (code) {
    case GW_ERROR_87:
        return gatewayResult::code_87;
    case GW_ERROR_88:
        return gatewayResult::code_88;
    case GW_ERROR_97:
        return gatewayResult::auth;
    default:
        return gatewayResult::fail;
    }
}

void handshakeKeys::clear()
{
    // Through a volatile pointer so the wipe is not optimised away.
    volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(this);
    for (size_t i = 0; i < sizeof(*this); ++i)
        p[i] = 0;
}

bool gw_random_bytes(uint8_t *out, size_t length)
{
    return random_bytes(out, length);
}

namespace {

void aes256_cbc(const uint8_t key[32], const uint8_t iv[16], const uint8_t in[32], uint8_t out[32], bool enc)
{
    aes ctx;
    ctx.set_key(key, iv, 32, 16);
    if (enc)
        ctx.encrypt(in, out, 32, AES_MODE_CBC);
    else
        ctx.decrypt(in, out, 32, AES_MODE_CBC);
}

// AES-256-CBC of a 32-byte secret followed by its HMAC-SHA1 under K.
void seal(const uint8_t key[32], const uint8_t iv[16], const uint8_t mac_key[32], const uint8_t secret[32],
          uint8_t out[GW_AUTH_MSG_LEN])
{
    aes256_cbc(key, iv, secret, out, true);
    hmac_sha1(secret, GW_SECRET_LEN, mac_key, 32, out + GW_SECRET_LEN);
}

// Opens a sealed 32-byte secret; false when the HMAC does not match.
bool open_sealed(const uint8_t key[32], const uint8_t iv[16], const uint8_t mac_key[32], const uint8_t *payload,
                 uint32_t length, uint8_t secret[32])
{
    if (length != GW_AUTH_MSG_LEN)
        return false;
    uint8_t plain[GW_SECRET_LEN];
    aes256_cbc(key, iv, payload, plain, false);
    uint8_t mac[GW_AUTH_MAC_LEN];
    hmac_sha1(plain, GW_SECRET_LEN, mac_key, 32, mac);
    if (!gw_equal_const_time(mac, payload + GW_SECRET_LEN, GW_AUTH_MAC_LEN))
        return false;
    std::memcpy(secret, plain, GW_SECRET_LEN);
    return true;
}

uint32_t error_code_of(const uint8_t *payload, uint32_t length)
{
    return length >= 4 ? load_be32(payload) : 0;
}

} // namespace

void gw_build_helo(uint32_t algo_type, uint32_t hmac_type, uint8_t out[GW_HELO_LEN])
{
    store_be32(out, GW_HELO_MAGIC);
    store_be32(out + 4, cipherSuite::get_algo_code(algo_type));
    store_be32(out + 8, GW_HELO_FIELD3);
    store_be32(out + 12, cipherSuite::get_hmac_code(hmac_type));
    store_be32(out + 16, GW_HELO_FIELD5);
    out[20] = GW_HELO_LAST;
}

void gw_build_i1(const std::string &devdomain, uint8_t out[GW_I1_LEN])
{
    std::memset(out, 0, GW_DEVDOMAIN_FIELD);
    const size_t n = std::min<size_t>(std::strlen(devdomain.c_str()), GW_DEVDOMAIN_MAX);
    std::memcpy(out, devdomain.data(), n);
    sha1_digest(out, GW_DEVDOMAIN_FIELD, out + GW_DEVDOMAIN_FIELD);
}

bool gw_derive_k0(const std::string &password, bool hashed, uint8_t k0[16])
{
    if (!hashed) {
        md5_digest(password.data(), static_cast<uint32_t>(password.size()), k0);
        return true;
    }
    return md5_from_hex(password.data(), password.size(), k0);
}

void gw_derive_keys(handshakeKeys &keys)
{
    uint8_t m1[16];
    uint8_t m2[16];
    md5_digest(keys.k0, 16, m1);
    md5_digest(m1, 16, m2);
    std::memcpy(keys.k, keys.k0, 16);
    std::memcpy(keys.k + 16, m1, 16);
    std::memcpy(keys.iv, m1, 16);
    std::memcpy(keys.iv + 16, m2, 16);
}

void gw_build_i2(const handshakeKeys &keys, uint8_t out[GW_AUTH_MSG_LEN])
{
    seal(keys.k, keys.iv, keys.k, keys.nc, out);
}

bool gw_check_r2(handshakeKeys &keys, const uint8_t *payload, uint32_t length)
{
    uint8_t iv[16];
    md5_digest(keys.nc, GW_SECRET_LEN, iv);
    return open_sealed(keys.nc, iv, keys.k, payload, length, keys.ng);
}

void gw_build_i3(const handshakeKeys &keys, uint8_t out[GW_AUTH_MSG_LEN])
{
    seal(keys.k, keys.iv, keys.k, keys.ng, out);
}

bool gw_check_r3(const handshakeKeys &keys, const uint8_t *payload, uint32_t length, uint32_t &verdict)
{
    uint8_t t[32];
    md5_digest(keys.k, 32, t);
    md5_digest(t, 16, t + 16);
    uint8_t iv[16];
    std::memcpy(iv, t + 16, 16);
    uint8_t x[GW_SECRET_LEN];
    if (!open_sealed(t, iv, keys.k, payload, length, x))
        return false;
    verdict = load_be32(x);
    return true;
}

gatewaySaParams gw_sa_params(const handshakeKeys &keys, const ipAddress &gw, uint16_t gw_port, uint32_t algo_type,
                             uint32_t hmac_type)
{
    gatewaySaParams p;
    p.link_addr = gw;
    p.link_port = gw_port;
    p.send_addr = gw;
    p.send_port = gw_port;
    std::memcpy(p.secret, keys.ng, GW_SECRET_LEN);
    p.algo_type = algo_type;
    p.hmac_type = hmac_type;
    return p;
}

// ---- the steps ----

namespace {

gatewayResult cancelled_result()
{
    OLOG(LL_I, LM_AUTH, "got logon cancel signal.");
    return gatewayResult::cancel;
}

} // namespace

// The step's own log lines, in the order they are written.
struct gwHandshake::stepTexts {
    const char *before_send;
    const char *before_read;
    const char *send_fail;
    const char *read_fail;
    const char *send_disconnect;
};

gatewayResult gwHandshake::exchange(uint16_t command, const uint8_t *payload, uint32_t length, uint16_t &reply,
                          uint8_t *buffer, uint32_t &reply_len, bool &final_result, const char *send_fail,
                          const char *read_fail, const char *send_disconnect)
{
    final_result = false;
    gatewayResult r = io_.send_message(command, payload, length);
    if (io_.cancelled()) {
        final_result = true;
        return cancelled_result();
    }
    if (r == gatewayResult::disconnected) {
        OLOG(LL_W, LM_AUTH, "%s", send_disconnect);
        final_result = true;
        return r;
    }
    if (r != gatewayResult::ok) {
        OLOG(LL_W, LM_AUTH, "%s", send_fail);
        return r;
    }
    r = io_.read_message(reply, buffer, reply_len);
    if (io_.cancelled()) {
        final_result = true;
        return cancelled_result();
    }
    if (r == gatewayResult::disconnected) {
        OLOG(LL_W, LM_AUTH, "got disconnect signal while reading.");
        final_result = true;
        return r;
    }
    if (r != gatewayResult::ok)
        OLOG(LL_W, LM_AUTH, "%s", read_fail);
    return r;
}

gatewayResult gwHandshake::process_hello()
{
    OLOG(LL_I, LM_AUTH, "process helo packet.");
    OLOG(LL_I, LM_AUTH, "GateWay algo_type = %d, hmac_type = %d", in_.algo_type, in_.hmac_type);
    uint8_t helo[GW_HELO_LEN];
    gw_build_helo(in_.algo_type, in_.hmac_type, helo);
    gatewayResult result = gatewayResult::timeout;
    for (int attempt = 0; attempt < GW_STEP_ATTEMPTS; ++attempt) {
        OLOG(LL_I, LM_AUTH, "send helo packet to [%s]:%d.", ip_to_string(in_.gw_addr).c_str(), ntohs(in_.gw_port));
        uint8_t reply[GW_HELO_LEN];
        uint32_t reply_len = sizeof reply;
        uint16_t command = GW_CMD_HELO;
        bool final_result = false;
        OLOG(LL_D, LM_AUTH, "read helo packet.");
        result = exchange(GW_CMD_HELO, helo, sizeof helo, command, reply, reply_len, final_result,
                          "can not send message HELO.", "can not read message HELO.",
                          "got disconnect signal while sending");
        if (final_result)
            break;
        if (result != gatewayResult::ok)
            continue;
        if (command == GW_CMD_HELO) {
            OLOG(LL_I, LM_AUTH, "helo packet processed.");
            break;
        }
        // An error reply counts as done; the next attempt starts.
    }
    if (result != gatewayResult::cancel && io_.cancelled())
        result = cancelled_result();
    OLOG(LL_I, LM_AUTH, "return result : %d", code_of(result));
    return result;
}

gatewayResult gwHandshake::exchange_step(const stepTexts &texts, uint16_t command, const uint8_t *payload,
                                         uint32_t length, uint16_t &reply, uint8_t *buffer, uint32_t capacity,
                                         uint32_t &reply_len)
{
    const uint16_t expected = reply;
    gatewayResult result = gatewayResult::timeout;
    for (int attempt = 0; attempt < GW_STEP_ATTEMPTS; ++attempt) {
        OLOG(LL_D, LM_AUTH, "%s", texts.before_send);
        reply_len = capacity;
        reply = expected;
        bool final_result = false;
        OLOG(LL_D, LM_AUTH, "%s", texts.before_read);
        result = exchange(command, payload, length, reply, buffer, reply_len, final_result, texts.send_fail,
                          texts.read_fail, texts.send_disconnect);
        if (final_result || result == gatewayResult::ok)
            break;
    }
    return result;
}

gatewayResult gwHandshake::process_R1()
{
    OLOG(LL_I, LM_AUTH, "process I1, R1");
    uint8_t i1[GW_I1_LEN];
    gw_build_i1(in_.devdomain, i1);
    static const stepTexts texts = {"sending I1 packet.", "read message R1", "can not send message I1.",
                                    "can not read message R1.", "got disconnect signal while sending."};
    uint8_t reply[GW_R1_MAX];
    uint32_t reply_len = 0;
    uint16_t command = GW_CMD_R1;
    gatewayResult result = exchange_step(texts, GW_CMD_I1, i1, sizeof i1, command, reply, sizeof reply, reply_len);
    if (result == gatewayResult::ok && command == GW_CMD_ERROR) {
        const uint32_t code = error_code_of(reply, reply_len);
        OLOG(LL_W, LM_AUTH, "gateway response error %d.", code);
        result = gateway_error_result(code);
    }
    if (result != gatewayResult::cancel && io_.cancelled())
        result = cancelled_result();
    OLOG(LL_I, LM_AUTH, "R1 return result : %d", code_of(result));
    return result;
}

gatewayResult gwHandshake::process_R2()
{
    OLOG(LL_I, LM_AUTH, "process I2, R2");
    if (!gw_derive_k0(in_.password, in_.hashed, keys_.k0)) {
        OLOG(LL_E, LM_AUTH, "hashed password is not 32 hex digits.");
        return gatewayResult::fail;
    }
    gw_derive_keys(keys_);
    if (!in_.random(keys_.nc, sizeof keys_.nc)) {
        OLOG(LL_E, LM_AUTH, "no random bytes for the client nonce.");
        return gatewayResult::fail;
    }
    uint8_t i2[GW_AUTH_MSG_LEN];
    gw_build_i2(keys_, i2);
    static const stepTexts texts = {"send messaeg I2", "read message R2.", "can not send message I2.",
                                    "can not read message R2.", "got disconnect signal while sending"};
    uint8_t reply[GW_AUTH_MSG_LEN];
    uint32_t reply_len = 0;
    uint16_t command = GW_CMD_R2;
    gatewayResult result = exchange_step(texts, GW_CMD_I2, i2, sizeof i2, command, reply, sizeof reply, reply_len);
    if (result == gatewayResult::ok) {
        if (command == GW_CMD_ERROR) {
            const uint32_t code = error_code_of(reply, reply_len);
            OLOG(LL_W, LM_AUTH, "gateway response error : %d.", code);
            result = gateway_error_result(code);
        } else if (!gw_check_r2(keys_, reply, reply_len)) {
            OLOG(LL_W, LM_AUTH, "hmac dismatched.");
            result = gatewayResult::auth;
        }
    }
    if (result != gatewayResult::cancel && io_.cancelled())
        result = cancelled_result();
    OLOG(LL_I, LM_AUTH, "return result : %d", code_of(result));
    return result;
}

gatewayResult gwHandshake::process_R3(const addSaFn &add_sa)
{
    OLOG(LL_I, LM_AUTH, "process I3, R3");
    uint8_t i3[GW_AUTH_MSG_LEN];
    gw_build_i3(keys_, i3);
    static const stepTexts texts = {"send message I3.", "read message R3.", "can not send message I3.",
                                    "can not read message R3.", "got disconnect signal while sending."};
    uint8_t reply[GW_AUTH_MSG_LEN];
    uint32_t reply_len = 0;
    uint16_t command = GW_CMD_R3;
    gatewayResult result = exchange_step(texts, GW_CMD_I3, i3, sizeof i3, command, reply, sizeof reply, reply_len);
    if (result == gatewayResult::ok) {
        if (command == GW_CMD_ERROR) {
            const uint32_t code = error_code_of(reply, reply_len);
            OLOG(LL_W, LM_AUTH, "gateway response error : %d", code);
            result = gateway_error_result(code);
        } else {
            uint32_t verdict = 0;
            if (!gw_check_r3(keys_, reply, reply_len, verdict)) {
                OLOG(LL_W, LM_AUTH, "hmac dismatched.");
                return gatewayResult::auth;
            }
            if (verdict != 0) {
                OLOG(LL_W, LM_AUTH, "gateway response error : %d", verdict);
                return gateway_error_result(verdict);
            }
            // The pair HELO proposed is the pair of the SA.
            const gatewaySaParams params =
                gw_sa_params(keys_, in_.gw_addr, in_.gw_port, in_.algo_type, in_.hmac_type);
            if (!add_sa(params)) {
                OLOG(LL_E, LM_AUTH, "can not add the gateway sa.");
                return gatewayResult::fail;
            }
            OLOG(LL_I, LM_AUTH, "gateway authentication complete.");
            return gatewayResult::ok;
        }
    }
    OLOG(LL_W, LM_AUTH, "R3 return error : %d", code_of(result));
    return result;
}
