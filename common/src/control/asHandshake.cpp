/*
 * Runs the client side of the AS log-on as ordered steps that turn an account, a password and two
 * 32-byte nonces into the packet layer's session keys. I1 carries our nonce under a
 * password-derived key, R1 yields the server's nonce, and I2 and R2 then prove that each side
 * holds the other's. Each step tests stage_ on entry and sets it to ST_FAILED before it works, so
 * a step that ends early leaves the object unusable. The two ciphers carry their CBC chains from
 * the first exchange into the second, so the steps can be neither reordered nor repeated.
 */
#include "control/asHandshake.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/random.h>

#include "acmessage.pb.h"
#include "control/asCommands.h"
#include "foundation/hmac.h"
#include "foundation/logger.h"
#include "foundation/md5.h"
#include "foundation/rc4.h"
#include "foundation/sha1.h"

const char *const AS_UUID_TEXT = "3C9E4B17-A2F6-4D58-8B0C-71E5D94A26F3";
const uint8_t AS_NONCE_SCRAMBLE_KEY[16] = {0xe4, 0xb1, 0x7c, 0x09, 0xa2, 0x5d, 0x83, 0xf6,
                                           0xc1, 0x90, 0x7e, 0x3a, 0xb5, 0x8d, 0x2f, 0x64};

namespace {

constexpr size_t PASSWORD_HEX_LEN = 32;

void wipe(void *p, size_t n)
{
    // The volatile pointer makes each store count as a side effect; a plain memset on a buffer
    // that is about to go out of scope may be dropped by the compiler.
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    while (n--)
        *v++ = 0;
}

// Compares in time independent of where the bytes differ.
bool equal_secret(const uint8_t *a, const uint8_t *b, size_t n)
{
    // A differing bit sticks in d and the loop has no early exit: 0x41 against 0x43 leaves 0x02,
    // and no later byte can clear it.
    uint8_t d = 0;
    for (size_t i = 0; i < n; ++i)
        d |= static_cast<uint8_t>(a[i] ^ b[i]);
    return d == 0;
}

// key = MD5(x) || MD5(MD5(x))
void double_md5(const uint8_t *x, size_t n, uint8_t out[32])
{
    md5_digest(x, static_cast<uint32_t>(n), out);
    // The second digest reads the first half of out, so the two calls cannot be swapped.
    md5_digest(out, 16, out + 16);
}

// RC4 of a copy of the nonce under nonceScrambleKey, from a fresh keystream.
void scramble(const uint8_t nonce[AS_NONCE_LEN], uint8_t out[AS_NONCE_LEN])
{
    std::memcpy(out, nonce, AS_NONCE_LEN);
    rc4_apply(AS_NONCE_SCRAMBLE_KEY, sizeof AS_NONCE_SCRAMBLE_KEY, out, AS_NONCE_LEN);
}

bool parse_reply(const uint8_t *data, size_t length, int op, tarv::astoc::ACMessage &msg)
{
    // The protobuf parser takes its size as an int, so a longer length would turn negative in the
    // cast below.
    if (length > 0x7FFFFFFF)
        return false;
    // The partial parse and the check apart: a plain parse of a message that
    // lacks a required field writes to standard error.
    if (!msg.ParsePartialFromArray(data, static_cast<int>(length)) || !msg.IsInitialized())
        return false;
    return msg.op() == op;
}

} // namespace

// Codes that are not listed become LR_FAILED with no effect. Different codes can share a result: 2
// and 213 both give 20, and 201 gives 8, the value of LR_AUTH_FAILED, so there only the effect
// tells a server refusal from a failed R1 check.
int as_server_code_to_result(uint32_t code, asCodeEffect *effect)
{
    asCodeEffect e = AS_EFFECT_NONE;
    int r;
    switch (code) {
    case 0:
        r = LR_OK;
        break;
    case 200:
        r = 7;
        e = AS_EFFECT_CLEAR_CURRENT_ACCOUNT;
        break;
    case 201:
        r = 8;
        e = AS_EFFECT_CLEAR_CURRENT_ACCOUNT;
        break;
    case 202:
    case 211:
    case 212:
        r = LR_FAILED;
        break;
    case 203:
        r = 9;
        break;
    case 204:
        r = 10;
        break;
    case 205:
        r = 11;
        break;
    case 206:
        r = 12;
        break;
    case 207:
        r = 13;
        e = AS_EFFECT_DELETE_CURRENT_ACCOUNT;
        break;
    case 208:
        r = 14;
        break;
    case 209:
        r = 15;
        break;
    case 210:
        r = 16;
        break;
    case 213:
        r = 20;
        break;
    case 214:
        r = 21;
        break;
    case 215:
        r = 22;
        break;
    case 2:
        r = 20;
        break;
    default:
        r = LR_FAILED;
        break;
    }
    // Written for every code, also when it is AS_EFFECT_NONE, so a caller's earlier value does not
    // survive.
    if (effect)
        *effect = e;
    return r;
}

bool as_system_random(uint8_t *out, size_t length)
{
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop asks for the rest until the
    // buffer is full.
    while (got < length) {
        ssize_t n = getrandom(out + got, length - got, 0);
        if (n < 0) {
            // A signal that arrived before any byte was delivered is no failure; the same request
            // is made again.
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// A null function falls back to the system source, so build_i1 can call random_ without a check.
asHandshake::asHandshake(asRandomFn random) : random_(random ? random : as_system_random) {}

asHandshake::~asHandshake()
{
    wipe(Ni, sizeof Ni);
    wipe(Nr, sizeof Nr);
    // kpw_ begins with the MD5 of the password, which build_i1 accepts in place of the password,
    // so it is as sensitive as the password itself.
    wipe(kpw_, sizeof kpw_);
}

int asHandshake::build_i1(asAuthInput &input, std::string &i1)
{
    i1.clear();
    if (stage_ != ST_NEW)
        return LR_BAD_REPLY;
    // Set before any work, so each early return below leaves the object failed; only the end of
    // the step moves the stage forward.
    stage_ = ST_FAILED;

    std::string account = input.account;
    // Only ASCII letters change, whatever the locale; other bytes pass as they are. The hash and
    // the account field of I1 both use this copy, because the HMAC covers the hash of the name
    // that is sent.
    for (char &c : account)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    uint8_t hacct[sha1::DIGEST_LENGTH];
    sha1_digest(account.data(), static_cast<uint32_t>(account.size()), hacct);

    uint8_t p[16];
    if (input.password_is_hash) {
        std::string &text = input.password;
        // The length is tested before the letters are changed, so a text of the wrong length goes
        // back to the caller unaltered.
        if (text.size() != PASSWORD_HEX_LEN)
            return LR_AUTH_FAILED;
        for (char &c : text)
            if (c >= 'A' && c <= 'F')
                c = static_cast<char>(c - 'A' + 'a');
        if (!md5_from_hex(text.data(), text.size(), p))
            return LR_AUTH_FAILED;
    } else {
        md5_digest(input.password.data(), static_cast<uint32_t>(input.password.size()), p);
    }
    std::memcpy(kpw_, p, 16);
    md5_digest(p, 16, kpw_ + 16);

    uint8_t r[AS_NONCE_LEN];
    // Ni stays in the object for the whole handshake, while r serves only the signature of this
    // message.
    if (!random_(Ni, sizeof Ni) || !random_(r, sizeof r)) {
        wipe(p, sizeof p);
        return LR_NOT_SENT;
    }

    // Both ciphers start from the same key and IV but keep separate chains, so encrypting ni does
    // not move the point from which nr is decrypted.
    send_.set_key(kpw_, p, 32, 16);
    recv_.set_key(kpw_, p, 32, 16);
    wipe(p, sizeof p);
    uint8_t ni[AS_NONCE_LEN];
    send_.encrypt(Ni, ni, sizeof ni, AES_MODE_CBC);

    // The HMAC input is 52 bytes, the 32-byte nonce in plain form and then the 20-byte account
    // hash, which ties the nonce to this account.
    uint8_t mac_in[AS_NONCE_LEN + sha1::DIGEST_LENGTH];
    std::memcpy(mac_in, Ni, AS_NONCE_LEN);
    std::memcpy(mac_in + AS_NONCE_LEN, hacct, sizeof hacct);
    uint8_t mac[AS_HMAC_LEN];
    hmac_sha1(mac_in, sizeof mac_in, kpw_, sizeof kpw_, mac);
    wipe(mac_in, sizeof mac_in);

    // The signature depends only on r and the built-in text, not on the account or password. r
    // itself travels in the message, so a receiver that knows the text can compute the same value.
    uint8_t u[16];
    md5_digest(AS_UUID_TEXT, static_cast<uint32_t>(std::strlen(AS_UUID_TEXT)), u);
    uint8_t scrambled[AS_NONCE_LEN];
    std::memcpy(scrambled, r, sizeof r);
    rc4_apply(u, sizeof u, scrambled, sizeof scrambled);
    uint8_t signature[AS_SIGNATURE_LEN];
    sha1_digest(scrambled, sizeof scrambled, signature);

    OLOG(LL_D, LM_AUTH, "uid = %s", account.c_str());
    tarv::astoc::ACMessage msg;
    msg.set_op(tarv::astoc::AC_OP_AUTH);
    auto *auth = msg.mutable_authmessage();
    auth->set_authtype(1);
    auth->set_partnerid(input.partner_id);
    auth->set_appid(input.app_id);
    auth->set_random(r, sizeof r);
    auth->set_signature(signature, sizeof signature);
    auto *acct = auth->mutable_accountauthmessage();
    acct->set_account(account);
    acct->set_ni(ni, sizeof ni);
    acct->set_hmac(mac, sizeof mac);
    if (!msg.SerializeToString(&i1))
        return LR_NOT_SENT;
    OLOG(LL_D, LM_AUTH, "send message I1");
    stage_ = ST_I1_BUILT;
    return LR_OK;
}

int asHandshake::accept_r1(uint16_t command, uint16_t result, const uint8_t *data, size_t length,
                           asCandidate &redirect, asCodeEffect *effect)
{
    if (effect)
        *effect = AS_EFFECT_NONE;
    if (stage_ != ST_I1_BUILT)
        return LR_BAD_REPLY;
    stage_ = ST_FAILED;
    if (command != CNC_AUTH1) {
        OLOG(LL_E, LM_AUTH, "mismatched command in message R1: %d", command);
        return LR_BAD_REPLY;
    }
    tarv::astoc::ACMessage msg;
    if (result == 0) {
        // The sizes are tested here because the decryption and the comparison below read fixed
        // lengths of 32 and 20 bytes from the fields.
        if (!parse_reply(data, length, tarv::astoc::AC_OP_AUTH, msg) || !msg.has_authretmessage() ||
            msg.authretmessage().nr().size() != AS_NONCE_LEN ||
            msg.authretmessage().hmac().size() != AS_HMAC_LEN) {
            OLOG(LL_E, LM_AUTH, "mismatched HMAC in message R1.");
            return LR_AUTH_FAILED;
        }
        const auto &ret = msg.authretmessage();
        recv_.decrypt(reinterpret_cast<const uint8_t *>(ret.nr().data()), Nr, AS_NONCE_LEN, AES_MODE_CBC);
        uint8_t mac[AS_HMAC_LEN];
        hmac_sha1(Nr, AS_NONCE_LEN, kpw_, sizeof kpw_, mac);
        // If the server used another password key, Nr decrypts to different bytes and this HMAC
        // cannot match, so a key mismatch shows up here.
        if (!equal_secret(mac, reinterpret_cast<const uint8_t *>(ret.hmac().data()), AS_HMAC_LEN)) {
            OLOG(LL_E, LM_AUTH, "mismatched HMAC in message R1.");
            return LR_AUTH_FAILED;
        }
        // Both chains run on: the send chain from ni, the receive chain from nr.
        send_.set_key(Nr, nullptr, 32, 16);
        // The directions are keyed crosswise, sending under the server's nonce and receiving under
        // our own.
        recv_.set_key(Ni, nullptr, 32, 16);
        stage_ = ST_R1_ACCEPTED;
        return LR_OK;
    }
    // The stage stays ST_FAILED on a redirect, so the AS named here needs a new asHandshake.
    if (result == 211 && parse_reply(data, length, tarv::astoc::AC_OP_AUTH, msg) &&
        msg.has_authretmessage() && msg.authretmessage().has_host()) {
        const auto &h = msg.authretmessage().host();
        // The port is converted below for each kind of host: 443 arrives as 0xBB010000, swaps to
        // 0x000001BB, is cut to 16 bits and stored in network order.
        asCandidate target;
        bool usable = false;
        if (h.isdomain()) {
            target.is_name = 1;
            target.host = h.host();
            usable = !target.host.empty() && target.host.find('\0') == std::string::npos;
        } else if (!h.has_isipv4() || h.isipv4()) {
            // A missing isipv4 flag counts as IPv4. The size test keeps the read inside the field,
            // and surplus bytes are ignored.
            usable = h.host().size() >= IP_V4_ADDR_LEN;
            if (usable)
                target.address = ipv4_from_bytes(h.host().data());
        } else {
            usable = h.host().size() >= IP_V6_ADDR_LEN;
            if (usable) {
                target.address.family = IP_FAMILY_V6;
                std::memcpy(target.address.addr, h.host().data(), IP_V6_ADDR_LEN);
            }
        }
        // The AS sends the port with its four bytes reversed.
        target.port = htons(static_cast<uint16_t>(__builtin_bswap32(h.port()) & 0xFFFF));
        // redirect is written only for a usable host; otherwise it stays as the caller passed it
        // and the 211 is mapped like any other error.
        if (usable) {
            redirect = target;
            return LR_REDIRECT;
        }
    }
    OLOG(LL_E, LM_AUTH, "message R1 return error %d", result);
    return as_server_code_to_result(result, effect);
}

int asHandshake::build_i2(std::string &i2)
{
    i2.clear();
    if (stage_ != ST_R1_ACCEPTED)
        return LR_BAD_REPLY;
    stage_ = ST_FAILED;
    OLOG(LL_D, LM_AUTH, "send message I2");
    uint8_t data[AS_NONCE_LEN];
    send_.encrypt(Ni, data, sizeof data, AES_MODE_CBC);
    // These are bytes 16 to 31 of the ciphertext, so the packet layer's send chain continues where
    // I2 ended.
    std::memcpy(send_iv_, data + AS_NONCE_LEN - AS_SESSION_IV_LEN, AS_SESSION_IV_LEN);
    uint8_t mac[AS_HMAC_LEN];
    // Nr is the key and Ni the data; accept_r2 expects the two swapped, so the HMAC of I2 does not
    // fit as the answer in R2.
    hmac_sha1(Ni, AS_NONCE_LEN, Nr, AS_NONCE_LEN, mac);
    tarv::astoc::ACMessage msg;
    msg.set_op(tarv::astoc::AC_OP_KEYEXCHANGE);
    auto *kx = msg.mutable_keyexchangemessage();
    kx->set_data(data, sizeof data);
    kx->set_hmac(mac, sizeof mac);
    if (!msg.SerializeToString(&i2))
        return LR_NOT_SENT;
    stage_ = ST_I2_BUILT;
    return LR_OK;
}

int asHandshake::accept_r2(uint16_t command, uint16_t result, const uint8_t *data, size_t length,
                           asCodeEffect *effect)
{
    if (effect)
        *effect = AS_EFFECT_NONE;
    if (stage_ != ST_I2_BUILT)
        return LR_BAD_REPLY;
    stage_ = ST_FAILED;
    if (command != CNC_AUTH2) {
        OLOG(LL_E, LM_AUTH, "mismatched command in message R2: %d", command);
        return LR_BAD_REPLY;
    }
    // The result is judged before the body, so an error reply needs no parsable data.
    if (result != 0) {
        OLOG(LL_E, LM_AUTH, "message R2 return error: %d", result);
        return as_server_code_to_result(result, effect);
    }
    OLOG(LL_D, LM_AUTH, "checking message R2.");
    tarv::astoc::ACMessage msg;
    if (!parse_reply(data, length, tarv::astoc::AC_OP_KEYEXCHANGE, msg) || !msg.has_keyexchangemessage() ||
        msg.keyexchangemessage().data().size() != AS_NONCE_LEN) {
        OLOG(LL_E, LM_AUTH, "can not decrypt message R2.");
        return LR_BAD_REPLY;
    }
    const auto &kx = msg.keyexchangemessage();
    const uint8_t *wire = reinterpret_cast<const uint8_t *>(kx.data().data());
    uint8_t plain[AS_NONCE_LEN];
    recv_.decrypt(wire, plain, sizeof plain, AES_MODE_CBC);
    // Getting Nr back shows that the server could recover Ni from I1, because recv_ is now keyed
    // with it.
    bool same = equal_secret(plain, Nr, AS_NONCE_LEN);
    wipe(plain, sizeof plain);
    if (!same) {
        OLOG(LL_E, LM_AUTH, "can not decrypt message R2.");
        return LR_BAD_REPLY;
    }
    uint8_t mac[AS_HMAC_LEN];
    hmac_sha1(Nr, AS_NONCE_LEN, Ni, AS_NONCE_LEN, mac);
    if (kx.hmac().size() != AS_HMAC_LEN ||
        !equal_secret(mac, reinterpret_cast<const uint8_t *>(kx.hmac().data()), AS_HMAC_LEN)) {
        OLOG(LL_E, LM_AUTH, "mismatched HMAC in message R2");
        return LR_BAD_REPLY;
    }
    // Taken from the ciphertext, not from the decrypted nonce, and only after both checks have
    // passed.
    std::memcpy(recv_iv_, wire + AS_NONCE_LEN - AS_SESSION_IV_LEN, AS_SESSION_IV_LEN);
    stage_ = ST_DONE;
    return LR_OK;
}

bool asHandshake::session_keys(asSessionKeys &out) const
{
    // out is left untouched when the handshake is not done. Afterwards the call may be repeated
    // and gives the same keys, since it changes no member.
    if (stage_ != ST_DONE)
        return false;
    uint8_t s[AS_NONCE_LEN];
    scramble(Nr, s);
    double_md5(s, sizeof s, out.recv_key);
    std::memcpy(out.recv_iv, recv_iv_, AS_SESSION_IV_LEN);
    scramble(Ni, s);
    double_md5(s, sizeof s, out.send_key);
    std::memcpy(out.send_iv, send_iv_, AS_SESSION_IV_LEN);
    wipe(s, sizeof s);
    return true;
}
