#pragma once
// Cipher suites of the tunnel links. A suite is a pair (algoType, hmacType)
// of small numbers; each link's SA turns it into packet functions and lengths
// and into the wire codes that HELO proposes.
//
//   algoType  10 none, 20 RC4, any other AES-256-CBC (50 in use)
//   hmacType  10 none (16 zero bytes), 20 HMAC-MD5, any other HMAC-SHA1 (30)
//
// The keyed state of a link (`saCipher`) is made once when its SA is created:
// the AES key schedules with the link's fixed IV, the RC4 state right after
// its key schedule, and the HMAC states after the inner and outer pads. A
// packet then costs no key expansion, allocation or lock, and the bytes on
// the wire are those of a fresh key schedule per packet: RC4 starts every
// packet from the same keystream, AES-CBC from the same IV.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/aes.h"
#include "foundation/hmac.h"
#include "foundation/rc4.h"

enum : uint32_t {
    ALGO_TYPE_NONE = 10,
    ALGO_TYPE_RC4 = 20,
    ALGO_TYPE_AES = 50,
    HMAC_TYPE_NONE = 10,
    HMAC_TYPE_MD5 = 20,
    HMAC_TYPE_SHA1 = 30,
};

// HELO wire codes.
enum : uint32_t {
    HELO_ALGO_NONE = 11,
    HELO_ALGO_RC4 = 10,
    HELO_ALGO_AES = 12,
    HELO_HMAC_NONE = 3,
    HELO_HMAC_MD5 = 2,
    HELO_HMAC_SHA1 = 1,
};

constexpr uint32_t SA_KEY_LEN = 32;
constexpr uint32_t SA_IV_LEN = 32;
constexpr uint32_t SUITE_RC4_KEY_LEN = 16;
constexpr uint32_t SUITE_AES_KEY_LEN = 32;
constexpr uint32_t SUITE_AES_BLOCK = 16;
constexpr uint32_t SUITE_MAX_HMAC_LEN = 20;
constexpr uint32_t SUITE_ZERO_TRAILER_LEN = 16;

struct saCipher;

// In place over length bytes; false when the length does not suit the cipher
// (AES: not whole blocks), and then nothing is changed.
using suite_crypt_fn = bool (*)(const saCipher &c, uint8_t *buffer, uint32_t length);
// The same over several buffers at once (each as the single form leaves it).
using suite_crypt_many_fn = bool (*)(const saCipher &c, uint8_t *const *buffers, const uint32_t *lengths,
                                     size_t count);
// Writes the MAC of the data and returns its length.
using suite_hmac_fn = uint32_t (*)(const saCipher &c, const uint8_t *data, uint32_t length, uint8_t *out);
// The same for two messages at once (each MAC as the single form writes it).
using suite_hmac_pair_fn = void (*)(const saCipher &c, const uint8_t *data_a, uint32_t length_a,
                                    uint8_t *out_a, const uint8_t *data_b, uint32_t length_b, uint8_t *out_b);

bool suite_rc4_crypt(const saCipher &c, uint8_t *buffer, uint32_t length);
bool suite_aes_cbc_encrypt(const saCipher &c, uint8_t *buffer, uint32_t length);
bool suite_aes_cbc_decrypt(const saCipher &c, uint8_t *buffer, uint32_t length);
// AES-CBC of several packets side by side (independent chains from the
// link's fixed IV, interleaved on the AES instructions).
bool suite_aes_cbc_encrypt_many(const saCipher &c, uint8_t *const *buffers, const uint32_t *lengths,
                                size_t count);
uint32_t suite_hmac_md5(const saCipher &c, const uint8_t *data, uint32_t length, uint8_t *out);
uint32_t suite_hmac_sha1(const saCipher &c, const uint8_t *data, uint32_t length, uint8_t *out);
// HMAC-SHA1 of two messages at once (interleaved on the SHA instructions).
void suite_hmac_sha1_pair(const saCipher &c, const uint8_t *data_a, uint32_t length_a, uint8_t *out_a,
                          const uint8_t *data_b, uint32_t length_b, uint8_t *out_b);

namespace cipherSuite {
suite_crypt_fn get_encrypt_func(uint32_t algo_type); // null for none
suite_crypt_fn get_decrypt_func(uint32_t algo_type);
uint32_t get_key_len(uint32_t algo_type);
uint16_t get_block_size(uint32_t algo_type);
uint32_t get_algo_code(uint32_t algo_type);
suite_hmac_fn get_hmac_func(uint32_t hmac_type); // null for none
uint16_t get_hmac_len(uint32_t hmac_type);
uint32_t get_hmac_code(uint32_t hmac_type);
// HELO wire codes back to types (the gateway's view; unknown codes give 0).
uint32_t algo_from_code(uint32_t code);
uint32_t hmac_from_code(uint32_t code);
} // namespace cipherSuite

// An SA's key and IV from its 32-byte secret: key = MD5(s) || MD5(MD5(s)),
// IV = the next two links of the same chain.
void suite_derive_sa_keys(const uint8_t secret[32], uint8_t key[SA_KEY_LEN], uint8_t iv[SA_IV_LEN]);

// The keyed state of one link. Made once, then only read: one object serves
// every thread of the data path at the same time.
struct saCipher {
    uint32_t algo_type = ALGO_TYPE_NONE;
    uint32_t hmac_type = HMAC_TYPE_NONE;
    suite_crypt_fn encrypt_func = nullptr;
    suite_crypt_fn decrypt_func = nullptr;
    suite_hmac_fn hmac_func = nullptr;
    suite_crypt_many_fn encrypt_many_func = nullptr; // null: encrypt_func one by one
    suite_hmac_pair_fn hmac_pair_func = nullptr;     // null: hmac_func one by one
    uint32_t key_len = 16;
    uint16_t block_len = 1;
    uint16_t hmac_len = 16;

    // Only what the suite uses is keyed.
    mutable aes cbc;      // fixed IV: every call starts from it
    rc4State rc4_start{}; // the state right after the key schedule
    hmacMd5Key mac_md5;
    hmacSha1Key mac_sha1;

    // The suite keyed with the SA's key and IV (the HMAC key is the SA key
    // cut to the key length).
    static std::shared_ptr<const saCipher> make(uint32_t algo_type, uint32_t hmac_type,
                                                const uint8_t key[SA_KEY_LEN], const uint8_t iv[SA_IV_LEN]);
    void init(uint32_t algo_type, uint32_t hmac_type, const uint8_t key[SA_KEY_LEN],
              const uint8_t iv[SA_IV_LEN]);
};

struct saInfo;
// Keys an SA record from its 32-byte secret: key and IV (see
// suite_derive_sa_keys), lengths, and the keyed cipher state.
void sa_set_cipher(saInfo &sa, const uint8_t secret[32], uint32_t algo_type, uint32_t hmac_type);
