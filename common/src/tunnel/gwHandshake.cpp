/*
 * Encodes the handshake messages and runs the four exchanges that lead to a gateway SA. The free
 * functions work only on their arguments, while the step methods feed them from in_ and keys_ and
 * hand the finished message to gw_step_exchange together with a lambda that judges the reply. Key
 * material passes between steps through keys_: process_R2 fills k0, k, iv and nc, and its reply
 * check adds ng. process_R3 reads k, iv and ng, so it has to follow a successful process_R2 on the
 * same keys. The first two steps use no key.
 */
#include "tunnel/gwHandshake.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "foundation/aes.h"
#include "foundation/byteOrder.h"
#include "foundation/digests.h"
#include "foundation/logger.h"
#include "foundation/randomBytes.h"
#include "tunnel/cipherSuite.h"
#include "tunnel/gwPacket.h"
#include "tunnel/gwStepExchange.h"

// A code without a case of its own becomes the plain fail. No code maps to ok, so process_R3 deals
// with verdict 0 itself and calls this only for the others.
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
    // The size covers all five arrays, 16 + 4 x 32 = 144 bytes, and follows any array added later.
    // Overwriting raw bytes works only while the members are plain data; one that owns memory
    // would lose its pointer here.
    for (size_t i = 0; i < sizeof(*this); ++i)
        p[i] = 0;
}

// Has the signature of gwRandomFn, so gwLinkInput can hold it as the default source and a caller
// can put another in its place.
bool gw_random_bytes(uint8_t *out, size_t length)
{
    return random_bytes(out, length);
}

namespace {

// Handles exactly two AES blocks, so there is no padding and the output is as long as the input.
// The context is local, so chaining starts from iv on every call.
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
    // The HMAC is taken over the plain secret, not the ciphertext, and fills bytes 32 to 51 of the
    // message.
    hmac_sha1(secret, GW_SECRET_LEN, mac_key, 32, out + GW_SECRET_LEN);
}

// Opens a sealed 32-byte secret; false when the HMAC does not match.
bool open_sealed(const uint8_t key[32], const uint8_t iv[16], const uint8_t mac_key[32],
                 const uint8_t *payload, uint32_t length, uint8_t secret[32])
{
    // Must come first: the code below reads 32 bytes of ciphertext and 20 of HMAC from payload
    // without looking at length again.
    if (length != GW_AUTH_MSG_LEN)
        return false;
    uint8_t plain[GW_SECRET_LEN];
    // Decryption precedes the check because the HMAC covers the plain secret.
    aes256_cbc(key, iv, payload, plain, false);
    uint8_t mac[GW_AUTH_MAC_LEN];
    hmac_sha1(plain, GW_SECRET_LEN, mac_key, 32, mac);
    if (!gw_equal_const_time(mac, payload + GW_SECRET_LEN, GW_AUTH_MAC_LEN))
        return false;
    // The result is written only after the HMAC matched, so on false the caller's secret, such as
    // keys.ng, keeps its former value.
    std::memcpy(secret, plain, GW_SECRET_LEN);
    return true;
}

} // namespace

void gw_build_helo(uint32_t algo_type, uint32_t hmac_type, uint8_t out[GW_HELO_LEN])
{
    // Five big-endian words at offsets 0 to 16 and one byte at 20 make up the 21 bytes. The two
    // types are internal numbers and go through cipherSuite to become the codes sent.
    store_be32(out, GW_HELO_MAGIC);
    store_be32(out + 4, cipherSuite::get_algo_code(algo_type));
    store_be32(out + 8, GW_HELO_FIELD3);
    store_be32(out + 12, cipherSuite::get_hmac_code(hmac_type));
    store_be32(out + 16, GW_HELO_FIELD5);
    out[20] = GW_HELO_LAST;
}

void gw_build_i1(const std::string &devdomain, uint8_t out[GW_I1_LEN])
{
    // Zeroing comes before the copy because the digest below covers the whole field, padding
    // included; leftover stack bytes would change it.
    std::memset(out, 0, GW_DEVDOMAIN_FIELD);
    // strlen stops at an embedded NUL, and the cap keeps the last byte zero: a name of 200
    // characters gives n = 127 and leaves out[127] as the terminator.
    const size_t n = std::min<size_t>(std::strlen(devdomain.c_str()), GW_DEVDOMAIN_MAX);
    std::memcpy(out, devdomain.data(), n);
    sha1_digest(out, GW_DEVDOMAIN_FIELD, out + GW_DEVDOMAIN_FIELD);
}

bool gw_derive_k0(const std::string &password, bool hashed, uint8_t k0[16])
{
    // Plain text of any length, even empty, can be digested, so only the hashed form can fail.
    if (!hashed) {
        md5_digest(password.data(), static_cast<uint32_t>(password.size()), k0);
        return true;
    }
    return md5_from_hex(password.data(), password.size(), k0);
}

// Needs k0 filled in first. The digest m1 is used twice, as the second half of k and the first
// half of iv.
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
    // K is both the cipher key and the HMAC key, so gw_derive_keys must have run and nc must be
    // filled before this call.
    seal(keys.k, keys.iv, keys.k, keys.nc, out);
}

bool gw_check_r2(handshakeKeys &keys, const uint8_t *payload, uint32_t length)
{
    uint8_t iv[16];
    // The gateway encrypts R2 under the nonce it got in I2, so nc must still be the one that was
    // sent. The HMAC key stays K, which ties the reply to the password as well.
    md5_digest(keys.nc, GW_SECRET_LEN, iv);
    return open_sealed(keys.nc, iv, keys.k, payload, length, keys.ng);
}

void gw_build_i3(const handshakeKeys &keys, uint8_t out[GW_AUTH_MSG_LEN])
{
    // Sending Ng back shows the gateway that R2 was opened. It has a meaning only after
    // gw_check_r2 returned true, since that call is what sets ng.
    seal(keys.k, keys.iv, keys.k, keys.ng, out);
}

bool gw_check_r3(const handshakeKeys &keys, const uint8_t *payload, uint32_t length, uint32_t &verdict)
{
    uint8_t t[32];
    md5_digest(keys.k, 32, t);
    // Reads the first half of t, so it must follow the line above. The second half then serves
    // both as the end of the key and as the IV.
    md5_digest(t, 16, t + 16);
    uint8_t iv[16];
    std::memcpy(iv, t + 16, 16);
    uint8_t x[GW_SECRET_LEN];
    if (!open_sealed(t, iv, keys.k, payload, length, x))
        return false;
    // Only the first 4 of the 32 bytes are used, read as big-endian. On a false return verdict is
    // left untouched.
    verdict = load_be32(x);
    return true;
}

gatewaySaParams gw_sa_params(const handshakeKeys &keys, const ipAddress &gw, uint16_t gw_port,
                             uint32_t algo_type, uint32_t hmac_type)
{
    gatewaySaParams p;
    p.link_addr = gw;
    p.link_port = gw_port;
    p.send_addr = gw;
    p.send_port = gw_port;
    // The secret is copied into the result, so the parameters stay valid after keys.clear().
    // Fields not set here, such as vip and is_gateway, keep their defaults.
    std::memcpy(p.secret, keys.ng, GW_SECRET_LEN);
    p.algo_type = algo_type;
    p.hmac_type = hmac_type;
    return p;
}

// ---- the steps ----

namespace {

// The handshake looks at the cancel after every send and read; HELO, I1/R1
// and I2/R2 close every path with one more look, I3/R3 does not.
gwStepRule handshake_rule(uint16_t request, uint16_t reply, bool closing_cancel_check)
{
    gwStepRule rule;
    rule.request = request;
    rule.reply = reply;
    rule.closing_cancel_check = closing_cancel_check;
    rule.texts.read_disconnect = "got disconnect signal while reading.";
    return rule;
}

} // namespace

gatewayResult gwHandshake::process_hello()
{
    OLOG(LL_I, LM_AUTH, "process helo packet.");
    OLOG(LL_I, LM_AUTH, "GateWay algo_type = %d, hmac_type = %d", in_.algo_type, in_.hmac_type);
    uint8_t helo[GW_HELO_LEN];
    gw_build_helo(in_.algo_type, in_.hmac_type, helo);
    char send_line[96];
    // Even an IPv6 address of 45 characters fits: 21 + 45 + 2 + 5 + 1 = 74 characters and the
    // terminator. The port is held in network order and is swapped for printing only.
    snprintf(send_line, sizeof send_line, "send helo packet to [%s]:%d.", ip_to_string(in_.gw_addr).c_str(),
             ntohs(in_.gw_port));
    gwStepRule rule = handshake_rule(GW_CMD_HELO, GW_CMD_HELO, true);
    // An error reply is not examined: it counts as an answer and the next
    // attempt starts, so that three of them end the step with 0.
    rule.error = gwErrorReply::next_attempt;
    rule.texts.send = send_line;
    rule.texts.send_level = LL_I;
    rule.texts.read = "read helo packet.";
    rule.texts.send_fail = "can not send message HELO.";
    rule.texts.read_fail = "can not read message HELO.";
    rule.texts.send_disconnect = "got disconnect signal while sending";
    uint8_t reply[GW_HELO_LEN];
    // The reply's content is not read, so nothing in it changes the cipher pair; in_ still
    // supplies it in process_R3.
    const auto answered = [](const uint8_t *, uint32_t) {
        OLOG(LL_I, LM_AUTH, "helo packet processed.");
        return gwReplyVerdict{gatewayResult::ok};
    };
    const gatewayResult result =
        gw_step_exchange(io_, rule, helo, sizeof helo, reply, sizeof reply, answered);
    OLOG(LL_I, LM_AUTH, "return result : %d", code_of(result));
    return result;
}

gatewayResult gwHandshake::process_R1()
{
    OLOG(LL_I, LM_AUTH, "process I1, R1");
    uint8_t i1[GW_I1_LEN];
    gw_build_i1(in_.devdomain, i1);
    gwStepRule rule = handshake_rule(GW_CMD_I1, GW_CMD_R1, true);
    rule.texts.send = "sending I1 packet.";
    rule.texts.read = "read message R1";
    rule.texts.send_fail = "can not send message I1.";
    rule.texts.read_fail = "can not read message R1.";
    rule.texts.send_disconnect = "got disconnect signal while sending.";
    rule.texts.error = "gateway response error %d.";
    uint8_t reply[GW_R1_MAX];
    // R1 is not examined.
    const auto answered = [](const uint8_t *, uint32_t) { return gwReplyVerdict{gatewayResult::ok}; };
    const gatewayResult result = gw_step_exchange(io_, rule, i1, sizeof i1, reply, sizeof reply, answered);
    OLOG(LL_I, LM_AUTH, "R1 return result : %d", code_of(result));
    return result;
}

gatewayResult gwHandshake::process_R2()
{
    OLOG(LL_I, LM_AUTH, "process I2, R2");
    // A malformed stored hash ends the step here, before anything is sent.
    if (!gw_derive_k0(in_.password, in_.hashed, keys_.k0)) {
        OLOG(LL_E, LM_AUTH, "hashed password is not 32 hex digits.");
        return gatewayResult::fail;
    }
    gw_derive_keys(keys_);
    // The nonce is drawn once, before the exchange, so every attempt within this step sends the
    // same I2 and a late R2 to an earlier attempt can still be opened. Calling the step again
    // draws a new one.
    if (!in_.random(keys_.nc, sizeof keys_.nc)) {
        OLOG(LL_E, LM_AUTH, "no random bytes for the client nonce.");
        return gatewayResult::fail;
    }
    uint8_t i2[GW_AUTH_MSG_LEN];
    gw_build_i2(keys_, i2);
    gwStepRule rule = handshake_rule(GW_CMD_I2, GW_CMD_R2, true);
    rule.texts.send = "send messaeg I2";
    rule.texts.read = "read message R2.";
    rule.texts.send_fail = "can not send message I2.";
    rule.texts.read_fail = "can not read message R2.";
    rule.texts.send_disconnect = "got disconnect signal while sending";
    rule.texts.error = "gateway response error : %d.";
    uint8_t reply[GW_AUTH_MSG_LEN];
    const auto check_r2 = [this](const uint8_t *r2, uint32_t n) {
        // Success also stores ng in keys_ for process_R3. A payload of the wrong length gives the
        // same false as a bad HMAC, so both are logged alike and end as auth.
        if (gw_check_r2(keys_, r2, n))
            return gwReplyVerdict{gatewayResult::ok};
        OLOG(LL_W, LM_AUTH, "hmac dismatched.");
        return gwReplyVerdict{gatewayResult::auth};
    };
    const gatewayResult result = gw_step_exchange(io_, rule, i2, sizeof i2, reply, sizeof reply, check_r2);
    OLOG(LL_I, LM_AUTH, "return result : %d", code_of(result));
    return result;
}

gatewayResult gwHandshake::process_R3(const addSaFn &add_sa)
{
    OLOG(LL_I, LM_AUTH, "process I3, R3");
    uint8_t i3[GW_AUTH_MSG_LEN];
    gw_build_i3(keys_, i3);
    gwStepRule rule = handshake_rule(GW_CMD_I3, GW_CMD_R3, false);
    rule.texts.send = "send message I3.";
    rule.texts.read = "read message R3.";
    rule.texts.send_fail = "can not send message I3.";
    rule.texts.read_fail = "can not read message R3.";
    rule.texts.send_disconnect = "got disconnect signal while sending.";
    rule.texts.error = "gateway response error : %d";
    uint8_t reply[GW_AUTH_MSG_LEN];
    // The check's own results (a mismatch, the verdict, the SA) are final
    // and logged there; the exchange's outcomes get the closing line.
    bool checked = false;
    const auto check_r3 = [&](const uint8_t *r3, uint32_t n) {
        // Set before any return of the lambda, so it stays false only when the exchange ended
        // without a reply to judge, for example on a timeout.
        checked = true;
        uint32_t verdict = 0;
        if (!gw_check_r3(keys_, r3, n, verdict)) {
            OLOG(LL_W, LM_AUTH, "hmac dismatched.");
            return gwReplyVerdict{gatewayResult::auth};
        }
        // The HMAC has matched by now, so this is the gateway's own refusal: GW_ERROR_97 becomes
        // auth, while an unlisted code becomes fail.
        if (verdict != 0) {
            OLOG(LL_W, LM_AUTH, "gateway response error : %d", verdict);
            return gwReplyVerdict{gateway_error_result(verdict)};
        }
        // The pair HELO proposed is the pair of the SA.
        const gatewaySaParams params =
            gw_sa_params(keys_, in_.gw_addr, in_.gw_port, in_.algo_type, in_.hmac_type);
        // The SA is added inside the reply check, so an ok from the check means that it is already
        // in place. A refusal turns the step into fail although the gateway accepted.
        if (!add_sa(params)) {
            OLOG(LL_E, LM_AUTH, "can not add the gateway sa.");
            return gwReplyVerdict{gatewayResult::fail};
        }
        OLOG(LL_I, LM_AUTH, "gateway authentication complete.");
        return gwReplyVerdict{gatewayResult::ok};
    };
    const gatewayResult result = gw_step_exchange(io_, rule, i3, sizeof i3, reply, sizeof reply, check_r3);
    if (!checked)
        OLOG(LL_W, LM_AUTH, "R3 return error : %d", code_of(result));
    return result;
}
