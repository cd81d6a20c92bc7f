#pragma once
// The two-step AS handshake (I1/R1 on command 1, I2/R2 on command 2) as steps
// over plain bytes: the caller sends what a build step gives, reads the
// reply, and hands its header fields and data to the matching accept step.
// Nothing here touches a socket, the central state or the clock, so a test
// can drive a whole handshake from byte fixtures.
//
//   P     MD5 of the password text, or the 16 bytes of a stored MD5 hex text
//   Kpw   P || MD5(P), the IV of the first use is P
//   I1    ni = AES-CBC(Kpw, P, Ni), hmac = HMAC-SHA1(Kpw, Ni || SHA-1(account)),
//         signature = SHA-1(RC4(MD5(uuid text), R))
//   R1    Nr = AES-CBC-dec(Kpw, P, nr), hmac = HMAC-SHA1(Kpw, Nr)
//   I2    data = AES-CBC(Nr, chain of ni, Ni), hmac = HMAC-SHA1(Nr, Ni)
//   R2    AES-CBC-dec(Ni, chain of nr, data) = Nr, hmac = HMAC-SHA1(Ni, Nr)
//   keys  S = RC4(nonceScrambleKey, Nr), T = RC4(nonceScrambleKey, Ni):
//         receive key MD5(S) || MD5(MD5(S)), IV the last block of R2's data;
//         send key MD5(T) || MD5(MD5(T)), IV the last block of I2's data.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/aes.h"
#include "foundation/ipAddress.h"

// Log-on result codes (the control worker maps them to disconnect reasons).
enum asLogonResult : int {
    LR_OK = 0,
    LR_FAILED = 1,        // AS results 202, 211, 212 and unknown ones; other command
    LR_SOCKET = 3,        // the packet layer's socket error
    LR_OTHER_VERSION = 4, // only packets of another version arrived
    LR_BAD_REPLY = 5,     // unusable reply, failed step-2 check, CRC mismatch
    LR_NOT_SENT = 6,      // request not sent, time-out, no random bytes
    LR_AUTH_FAILED = 8,   // R1 check failed, hashed password text unusable
    LR_CANCELLED = 18,
    LR_REDIRECT = 19,
    LR_REGISTER_REFUSED = 20,
};

// What `_server_code_to_result` does to the user profile besides mapping.
enum asCodeEffect : int {
    AS_EFFECT_NONE = 0,
    AS_EFFECT_CLEAR_CURRENT_ACCOUNT = 1,  // 200, 201: the records stay
    AS_EFFECT_DELETE_CURRENT_ACCOUNT = 2, // 207: delete the record, save when deleted
};

// Maps a reply's result code to a log-on result; the profile change it asks
// for goes to `effect` (the caller applies it).
int as_server_code_to_result(uint32_t code, asCodeEffect *effect = nullptr);

// One AS the log-on may try: an address, or a host name when is_name is set.
struct asCandidate {
    uint8_t is_name = 0;
    ipAddress address{};
    std::string host;
    uint16_t port = 0; // network byte order
};

// Fills out with random bytes; false when none can be had.
using asRandomFn = bool (*)(uint8_t *out, size_t length);
// getrandom(2), waiting for the pool at boot, retried on EINTR.
bool as_system_random(uint8_t *out, size_t length);

// What step 1 needs of the central state.
struct asAuthInput {
    std::string account;  // lower-cased here before use
    std::string password; // text, or 32 hex digits with password_is_hash
    bool password_is_hash = false;
    std::string partner_id;
    std::string app_id;
};

constexpr size_t AS_NONCE_LEN = 32;
constexpr size_t AS_HMAC_LEN = 20;
constexpr size_t AS_SIGNATURE_LEN = 20;
constexpr size_t AS_SESSION_KEY_LEN = 32;
constexpr size_t AS_SESSION_IV_LEN = 16;
// The built-in constants of the handshake.
extern const char *const AS_UUID_TEXT;          // 36 characters
extern const uint8_t AS_NONCE_SCRAMBLE_KEY[16]; // nonceScrambleKey

struct asSessionKeys {
    uint8_t recv_key[AS_SESSION_KEY_LEN];
    uint8_t recv_iv[AS_SESSION_IV_LEN];
    uint8_t send_key[AS_SESSION_KEY_LEN];
    uint8_t send_iv[AS_SESSION_IV_LEN];
};

// One handshake on one connection. The steps must come in order: build_i1,
// accept_r1 (0), build_i2, accept_r2 (0), session_keys. A step out of order
// gives LR_BAD_REPLY. The nonces and the password key are wiped on
// destruction.
class asHandshake {
public:
    explicit asHandshake(asRandomFn random = as_system_random);
    ~asHandshake();
    asHandshake(const asHandshake &) = delete;
    asHandshake &operator=(const asHandshake &) = delete;

    // I1's data. 0; LR_AUTH_FAILED when the hashed password text is not 32
    // hexadecimal digits (nothing is to be sent); LR_NOT_SENT when no random
    // bytes could be had. A hashed password text is lower-cased in `input`
    // (the caller stores it back).
    int build_i1(asAuthInput &input, std::string &i1);

    // The reply to I1 as the packet layer read it. 0: accepted, the ciphers
    // are re-keyed for step 2. LR_REDIRECT: `redirect` names the AS to use.
    // LR_BAD_REPLY: another command. LR_AUTH_FAILED: unparsable, wrong `op`,
    // `nr` not 32 or `hmac` not 20 bytes, or a wrong HMAC. Other results:
    // the mapped AS result (a 211 without a usable host maps to 1). Each
    // failure is logged here; the caller closes the socket on any result but 0.
    int accept_r1(uint16_t command, uint16_t result, const uint8_t *data, size_t length,
                  asCandidate &redirect, asCodeEffect *effect = nullptr);

    // I2's data (after accept_r1 gave 0).
    int build_i2(std::string &i2);

    // The reply to I2. 0: accepted, session_keys may be taken. LR_BAD_REPLY:
    // another command, unparsable, `data` not 32 bytes or not Nr, `hmac` not
    // 20 bytes or wrong. Other results: the mapped AS result.
    int accept_r2(uint16_t command, uint16_t result, const uint8_t *data, size_t length,
                  asCodeEffect *effect = nullptr);

    // The packet layer's keys; false before accept_r2 has given 0.
    bool session_keys(asSessionKeys &out) const;

    const uint8_t *client_nonce() const { return Ni; }
    const uint8_t *server_nonce() const { return Nr; }

private:
    enum stage {
        ST_NEW,
        ST_I1_BUILT,
        ST_R1_ACCEPTED,
        ST_I2_BUILT,
        ST_DONE,
        ST_FAILED
    };

    asRandomFn random_;
    stage stage_ = ST_NEW;
    uint8_t Ni[AS_NONCE_LEN] = {};
    uint8_t Nr[AS_NONCE_LEN] = {};
    uint8_t kpw_[32] = {};
    uint8_t send_iv_[AS_SESSION_IV_LEN] = {}; // last block of I2's data
    uint8_t recv_iv_[AS_SESSION_IV_LEN] = {}; // last block of R2's data
    aes recv_;
    aes send_;
};
