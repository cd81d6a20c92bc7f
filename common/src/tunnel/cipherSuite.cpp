/*
 * Maps the small suite numbers to packet functions, lengths and wire codes, and builds the keyed
 * state those functions run on. Keying starts in sa_set_cipher, which derives key and IV from the
 * secret and has saCipher::make build a cipher; init picks the functions first and then keys just
 * the primitives they use. Packet functions then receive that cipher on each call and keep no
 * state of their own. The selectors share one fallback, AES for algorithms and HMAC-SHA1 for MACs,
 * so they must change together.
 */
#include "tunnel/cipherSuite.h"

#include <cstring>

#include "foundation/md5.h"
#include "foundation/saTable.h"

// Serves both directions, since RC4 XORs the same keystream in to encrypt and out to decrypt.
bool suite_rc4_crypt(const saCipher &c, uint8_t *buffer, uint32_t length)
{
    // Every packet starts from the key schedule's state: a copy of it costs
    // 258 bytes, not 256 swap steps.
    rc4State st;
    std::memcpy(&st, &c.rc4_start, sizeof st);
    // Advances the local copy, so rc4_start stays as it was for the next packet and for other
    // threads.
    rc4_crypt(buffer, length, &st);
    return true;
}

bool suite_aes_cbc_encrypt(const saCipher &c, uint8_t *buffer, uint32_t length)
{
    return c.cbc.encrypt(buffer, buffer, length, AES_MODE_CBC);
}

bool suite_aes_cbc_encrypt_many(const saCipher &c, uint8_t *const *buffers, const uint32_t *lengths,
                                size_t count)
{
    return c.cbc.encrypt_cbc_many(buffers, lengths, count);
}

bool suite_aes_cbc_decrypt(const saCipher &c, uint8_t *buffer, uint32_t length)
{
    return c.cbc.decrypt(buffer, buffer, length, AES_MODE_CBC);
}

uint32_t suite_hmac_md5(const saCipher &c, const uint8_t *data, uint32_t length, uint8_t *out)
{
    c.mac_md5.compute(data, length, out);
    return hmacMd5Key::MAC_LENGTH;
}

uint32_t suite_hmac_sha1(const saCipher &c, const uint8_t *data, uint32_t length, uint8_t *out)
{
    c.mac_sha1.compute(data, length, out);
    return hmacSha1Key::MAC_LENGTH;
}

void suite_hmac_sha1_pair(const saCipher &c, const uint8_t *data_a, uint32_t length_a, uint8_t *out_a,
                          const uint8_t *data_b, uint32_t length_b, uint8_t *out_b)
{
    c.mac_sha1.compute_pair(data_a, length_a, out_a, data_b, length_b, out_b);
}

namespace cipherSuite {

suite_crypt_fn get_encrypt_func(uint32_t algo_type)
{
    switch (algo_type) {
    case ALGO_TYPE_NONE:
        return nullptr;
    case ALGO_TYPE_RC4:
        return suite_rc4_crypt;
    default:
        return suite_aes_cbc_encrypt;
    }
}

suite_crypt_fn get_decrypt_func(uint32_t algo_type)
{
    switch (algo_type) {
    case ALGO_TYPE_NONE:
        return nullptr;
    case ALGO_TYPE_RC4:
        return suite_rc4_crypt;
    default:
        return suite_aes_cbc_decrypt;
    }
}

uint32_t get_key_len(uint32_t algo_type)
{
    // No encryption still gets 16, not 0, because init also cuts the HMAC key to this length:
    // suite (10, 30) keys HMAC-SHA1 with the first 16 bytes.
    return algo_type == ALGO_TYPE_NONE || algo_type == ALGO_TYPE_RC4 ? SUITE_RC4_KEY_LEN : SUITE_AES_KEY_LEN;
}

uint16_t get_block_size(uint32_t algo_type)
{
    return algo_type == ALGO_TYPE_NONE || algo_type == ALGO_TYPE_RC4 ? 1 : SUITE_AES_BLOCK;
}

// Types and codes overlap in value, so mixing them goes unnoticed: RC4 is type 20 but code 10, and
// 10 read as a type means no encryption.
uint32_t get_algo_code(uint32_t algo_type)
{
    switch (algo_type) {
    case ALGO_TYPE_NONE:
        return HELO_ALGO_NONE;
    case ALGO_TYPE_RC4:
        return HELO_ALGO_RC4;
    default:
        return HELO_ALGO_AES;
    }
}

suite_hmac_fn get_hmac_func(uint32_t hmac_type)
{
    switch (hmac_type) {
    case HMAC_TYPE_NONE:
        return nullptr;
    case HMAC_TYPE_MD5:
        return suite_hmac_md5;
    default:
        return suite_hmac_sha1;
    }
}

uint16_t get_hmac_len(uint32_t hmac_type)
{
    // Stays 16 even where get_hmac_func gives null, so a null function does not mean an empty
    // trailer.
    return hmac_type == HMAC_TYPE_NONE || hmac_type == HMAC_TYPE_MD5 ? 16 : 20;
}

uint32_t get_hmac_code(uint32_t hmac_type)
{
    switch (hmac_type) {
    case HMAC_TYPE_NONE:
        return HELO_HMAC_NONE;
    case HMAC_TYPE_MD5:
        return HELO_HMAC_MD5;
    default:
        return HELO_HMAC_SHA1;
    }
}

uint32_t algo_from_code(uint32_t code)
{
    switch (code) {
    case HELO_ALGO_NONE:
        return ALGO_TYPE_NONE;
    case HELO_ALGO_RC4:
        return ALGO_TYPE_RC4;
    case HELO_ALGO_AES:
        return ALGO_TYPE_AES;
    default:
        // Zero is no type, and callers must test for it: get_encrypt_func(0) would fall to its
        // default and choose AES.
        return 0;
    }
}

uint32_t hmac_from_code(uint32_t code)
{
    switch (code) {
    case HELO_HMAC_NONE:
        return HMAC_TYPE_NONE;
    case HELO_HMAC_MD5:
        return HMAC_TYPE_MD5;
    case HELO_HMAC_SHA1:
        return HMAC_TYPE_SHA1;
    default:
        return 0;
    }
}

} // namespace cipherSuite

void suite_derive_sa_keys(const uint8_t secret[32], uint8_t key[SA_KEY_LEN], uint8_t iv[SA_IV_LEN])
{
    uint8_t chain[4][md5::DIGEST_LENGTH];
    md5_digest(secret, 32, chain[0]);
    // Runs in order, as each digest hashes the one before; the four 16-byte links fill the 32-byte
    // key and then the 32-byte IV.
    for (int i = 1; i < 4; ++i)
        md5_digest(chain[i - 1], md5::DIGEST_LENGTH, chain[i]);
    std::memcpy(key, chain[0], 16);
    std::memcpy(key + 16, chain[1], 16);
    std::memcpy(iv, chain[2], 16);
    std::memcpy(iv + 16, chain[3], 16);
}

// Expects a fresh object: the batch pointers are set for AES and HMAC-SHA1 but not cleared for
// other suites.
void saCipher::init(uint32_t algo, uint32_t hmac, const uint8_t key[SA_KEY_LEN], const uint8_t iv[SA_IV_LEN])
{
    algo_type = algo;
    hmac_type = hmac;
    encrypt_func = cipherSuite::get_encrypt_func(algo);
    decrypt_func = cipherSuite::get_decrypt_func(algo);
    hmac_func = cipherSuite::get_hmac_func(hmac);
    key_len = cipherSuite::get_key_len(algo);
    block_len = cipherSuite::get_block_size(algo);
    hmac_len = cipherSuite::get_hmac_len(hmac);
    // Comparing the chosen function, not the number, keeps keying in step with the selectors'
    // defaults: type 77 selects AES and is keyed as AES.
    if (encrypt_func == suite_rc4_crypt)
        rc4_init(key, SUITE_RC4_KEY_LEN, &rc4_start);
    else if (encrypt_func == suite_aes_cbc_encrypt) {
        cbc.set_key(key, iv, SUITE_AES_KEY_LEN, SUITE_AES_BLOCK);
        cbc.fixed_chain = true;
        encrypt_many_func = suite_aes_cbc_encrypt_many;
    }
    // Needs key_len from above: (20, 20) keys the MAC with 16 bytes, (50, 30) with all 32.
    if (hmac_func == suite_hmac_md5)
        mac_md5.set_key(key, key_len);
    else if (hmac_func == suite_hmac_sha1) {
        mac_sha1.set_key(key, key_len);
        hmac_pair_func = suite_hmac_sha1_pair;
    }
}

std::shared_ptr<const saCipher> saCipher::make(uint32_t algo, uint32_t hmac, const uint8_t key[SA_KEY_LEN],
                                               const uint8_t iv[SA_IV_LEN])
{
    auto c = std::make_shared<saCipher>();
    c->init(algo, hmac, key, iv);
    return c;
}

void sa_set_cipher(saInfo &sa, const uint8_t secret[32], uint32_t algo_type, uint32_t hmac_type)
{
    // Must come first, since make reads sa.key and sa.iv.
    suite_derive_sa_keys(secret, sa.key, sa.iv);
    auto c = saCipher::make(algo_type, hmac_type, sa.key, sa.iv);
    sa.key_len = c->key_len;
    sa.block_len = c->block_len;
    sa.hmac_len = c->hmac_len;
    // Comes last because the move empties c, whose lengths are copied above.
    sa.cipher = std::move(c);
}
