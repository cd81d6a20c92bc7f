// Digests, HMAC and the two ciphers, with a context per thread.
#include "gateway.h"

namespace gw {

const EVP_CIPHER *g_aes;
EVP_CIPHER *g_rc4;

EVP_MAC_CTX *new_hmac(const char *digest);
void md5(const uint8_t *d, size_t n, uint8_t out[16])
{
    EVP_Digest(d, n, out, nullptr, EVP_md5(), nullptr);
}
void sha1(const uint8_t *d, size_t n, uint8_t out[20])
{
    EVP_Digest(d, n, out, nullptr, EVP_sha1(), nullptr);
}
// Each thread has its own contexts, made once. A context keeps the key it
// was last given: a packet under the same key as the one before reuses the
// key schedule and the HMAC pads and only resets the IV or the digest, so
// the data path neither allocates nor re-keys per packet.
struct keyedMac {
    EVP_MAC_CTX *ctx = nullptr;
    uint8_t key[32]{};
    int klen = -1;
};
struct keyedCipher {
    EVP_CIPHER_CTX *ctx = nullptr;
    uint8_t key[32]{};
    bool keyed = false;
};
struct threadCrypto {
    keyedMac md5, sha1;
    keyedCipher aes_enc, aes_dec;
    EVP_CIPHER_CTX *rc4 = nullptr;
    threadCrypto()
    {
        md5.ctx = new_hmac("MD5");
        sha1.ctx = new_hmac("SHA1");
        aes_enc.ctx = EVP_CIPHER_CTX_new();
        aes_dec.ctx = EVP_CIPHER_CTX_new();
        rc4 = EVP_CIPHER_CTX_new();
    }
};
threadCrypto &crypto()
{
    thread_local threadCrypto t;
    return t;
}

void hmac(const EVP_MD *md, const uint8_t *key, int klen, const uint8_t *d, size_t n, uint8_t *out)
{
    keyedMac &m = md == EVP_md5() ? crypto().md5 : crypto().sha1;
    size_t len = 0;
    if (m.klen == klen && klen <= 32 && std::memcmp(m.key, key, size_t(klen)) == 0) {
        EVP_MAC_init(m.ctx, nullptr, 0, nullptr);
    } else {
        EVP_MAC_init(m.ctx, key, size_t(klen), nullptr);
        m.klen = klen <= 32 ? klen : -1;
        if (klen <= 32)
            std::memcpy(m.key, key, size_t(klen));
    }
    EVP_MAC_update(m.ctx, d, n);
    EVP_MAC_final(m.ctx, out, &len, 20);
}

EVP_MAC_CTX *new_hmac(const char *digest)
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *c = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char *>(digest), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(c, params);
    return c;
}

// AES-256-CBC without padding over whole blocks, in place.
bool aes_cbc(const uint8_t key[32], const uint8_t iv[16], uint8_t *buf, int n, bool enc)
{
    if (n % 16)
        return false;
    keyedCipher &k = enc ? crypto().aes_enc : crypto().aes_dec;
    EVP_CIPHER_CTX *c = k.ctx;
    int out = 0, fin = 0;
    if (k.keyed && std::memcmp(k.key, key, 32) == 0) {
        if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, enc ? 1 : 0) != 1)
            return false;
    } else {
        k.keyed = EVP_CipherInit_ex(c, g_aes, nullptr, key, iv, enc ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(c, 0) == 1;
        if (!k.keyed)
            return false;
        std::memcpy(k.key, key, 32);
    }
    return EVP_CipherUpdate(c, buf, &out, buf, n) == 1 && EVP_CipherFinal_ex(c, buf + out, &fin) == 1;
}

void rc4(const uint8_t key[16], uint8_t *buf, int n)
{
    EVP_CIPHER_CTX *c = crypto().rc4;
    int out = 0;
    EVP_CipherInit_ex(c, g_rc4, nullptr, key, nullptr, 1);
    EVP_CipherUpdate(c, buf, &out, buf, n);
}
} // namespace gw
