#pragma once
// The gateway handshake: HELO proposes the cipher suite, I1/R1 names the
// device, I2/R2 sends the client nonce and returns the gateway nonce, I3/R3
// returns the gateway nonce and yields the gateway's verdict; the gateway SA
// is then made from the gateway nonce.
//
//   HELO 14  21 bytes  u32 105, u32 cipher code, u32 12, u32 HMAC code, u32 0, u8 1
//   I1   24 148 bytes  devdomain (128, at most 127 characters, zero-filled),
//                      SHA-1 of those 128 bytes
//   R1   27  <= 148    not examined
//   I2   25  52 bytes  AES-256-CBC(K, IV, Nc) || HMAC-SHA1(K, Nc)
//   R2   28  52 bytes  AES-256-CBC(Nc, MD5(Nc), Ng) || HMAC-SHA1(K, Ng)
//   I3   26  52 bytes  AES-256-CBC(K, IV, Ng) || HMAC-SHA1(K, Ng)
//   R3   15  52 bytes  AES-256-CBC(T, MD5(T'), X) || HMAC-SHA1(K, X), with
//                      T' = MD5(K), T = T' || MD5(T'); X starts with the u32
//                      verdict, 0 = accepted
//
// K0 = MD5(password), or the stored hash (32 hex digits); K = K0 || MD5(K0);
// IV = MD5(K0) || MD5(MD5(K0)), AES-CBC uses its first 16 bytes.
//
// The builders and checks are pure; the steps run them over a gwStepIo in
// the one step exchange (gwStepExchange.h), with the log lines of the log-on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/ipAddress.h"
#include "tunnel/gatewayResult.h"
#include "tunnel/gatewayTimers.h"

constexpr uint32_t GW_HELO_LEN = 21;
constexpr uint32_t GW_HELO_MAGIC = 105;
constexpr uint32_t GW_HELO_FIELD3 = 12;
constexpr uint32_t GW_HELO_FIELD5 = 0;
constexpr uint8_t GW_HELO_LAST = 1;
constexpr uint32_t GW_DEVDOMAIN_FIELD = 128;
constexpr uint32_t GW_DEVDOMAIN_MAX = GW_DEVDOMAIN_FIELD - 1;
constexpr uint32_t GW_I1_LEN = GW_DEVDOMAIN_FIELD + 20;
constexpr uint32_t GW_R1_MAX = 148;
constexpr uint32_t GW_SECRET_LEN = 32;
constexpr uint32_t GW_AUTH_MAC_LEN = 20;
constexpr uint32_t GW_AUTH_MSG_LEN = GW_SECRET_LEN + GW_AUTH_MAC_LEN; // I2, R2, I3, R3
constexpr int GW_STEP_ATTEMPTS = gatewayTimers::STEP_ATTEMPTS;

struct handshakeKeys {
    uint8_t k0[16] = {};
    uint8_t k[32] = {};
    uint8_t iv[32] = {};
    uint8_t nc[32] = {};
    uint8_t ng[32] = {};
    void clear();
};

// Fills the buffer with random bytes; false when none are available.
using gwRandomFn = bool (*)(uint8_t *out, size_t length);
// The daemon's random source (getrandom(2)).
bool gw_random_bytes(uint8_t *out, size_t length);

void gw_build_helo(uint32_t algo_type, uint32_t hmac_type, uint8_t out[GW_HELO_LEN]);
void gw_build_i1(const std::string &devdomain, uint8_t out[GW_I1_LEN]);
// K0 from the password: MD5 of the text, or, when hashed, the text as exactly
// 32 hex digits (either case). False for any other hashed text.
bool gw_derive_k0(const std::string &password, bool hashed, uint8_t k0[16]);
// K and IV from K0.
void gw_derive_keys(handshakeKeys &keys);
void gw_build_i2(const handshakeKeys &keys, uint8_t out[GW_AUTH_MSG_LEN]);
// Ng from an R2 payload; false when its HMAC does not match (or the payload
// is not 52 bytes).
bool gw_check_r2(handshakeKeys &keys, const uint8_t *payload, uint32_t length);
void gw_build_i3(const handshakeKeys &keys, uint8_t out[GW_AUTH_MSG_LEN]);
// The verdict of an R3 payload; false when its HMAC does not match.
bool gw_check_r3(const handshakeKeys &keys, const uint8_t *payload, uint32_t length, uint32_t &verdict);

// What the client needs to make the gateway SA (handed to the central
// state's add_sa): both directions, vip empty until the configuration gives
// one, link and send-to the gateway's address and port, secret Ng, no MAC.
struct gatewaySaParams {
    uint8_t sa_type = 3;
    ipAddress vip{};
    ipAddress link_addr{};
    uint16_t link_port = 0; // network order
    ipAddress send_addr{};
    uint16_t send_port = 0;
    uint8_t secret[GW_SECRET_LEN] = {};
    const uint8_t *peer_mac = nullptr;
    uint32_t algo_type = 0;
    uint32_t hmac_type = 0;
    uint8_t is_gateway = 1;
};
gatewaySaParams gw_sa_params(const handshakeKeys &keys, const ipAddress &gw, uint16_t gw_port,
                             uint32_t algo_type, uint32_t hmac_type);

// Inputs of the handshake steps, as the central state holds them.
struct gwLinkInput {
    std::string devdomain;
    std::string password;
    bool hashed = false;
    uint32_t algo_type = 20; // the account's pair
    uint32_t hmac_type = 20;
    ipAddress gw_addr{};
    uint16_t gw_port = 0; // network order
    gwRandomFn random = gw_random_bytes;
};

// The four handshake steps over one link. Each returns a gatewayResult.
class gwHandshake {
public:
    // add_sa creates the gateway SA; false when the table refused it.
    using addSaFn = std::function<bool(const gatewaySaParams &)>;

    gwHandshake(gwStepIo &io, const gwLinkInput &input, handshakeKeys &keys)
        : io_(io), in_(input), keys_(keys)
    {}

    gatewayResult process_hello();
    gatewayResult process_R1();
    gatewayResult process_R2();
    gatewayResult process_R3(const addSaFn &add_sa);

private:
    gwStepIo &io_;
    const gwLinkInput &in_;
    handshakeKeys &keys_;
};
