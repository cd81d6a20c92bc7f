// Digests, HMAC and the two ciphers, with a context per thread.
#include "gateway.h"

namespace gw {

const EVP_CIPHER *g_aes;
EVP_CIPHER *g_rc4;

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
// key schedule and the HMAC's keyed digests. Nothing a packet runs looks up
// an algorithm or a parameter by name (a re-initialisation would: OpenSSL
// matches its parameters by their names).
//
// HMAC: the digest of the key's inner and of its outer block, taken once; a
// packet continues copies of them.
struct keyedMac {
    const EVP_MD *md = nullptr;
    EVP_MD_CTX *inner = nullptr, *outer = nullptr, *work = nullptr;
    uint8_t key[64]{};
    int klen = -1;
    explicit keyedMac(const EVP_MD *digest)
        : md(digest), inner(EVP_MD_CTX_new()), outer(EVP_MD_CTX_new()), work(EVP_MD_CTX_new())
    {}
};
// AES-CBC: the context's own chain value, which each call leaves at the
// last cipher block, is known here (`chain`); a packet under the fixed IV
// folds the difference into its first block instead of setting the IV anew.
struct keyedCipher {
    EVP_CIPHER_CTX *ctx = nullptr;
    uint8_t key[32]{};
    uint8_t chain[16]{};
    bool keyed = false;
};
struct threadCrypto {
    keyedMac md5{EVP_md5()}, sha1{EVP_sha1()};
    keyedCipher aes_enc, aes_dec;
    EVP_CIPHER_CTX *rc4 = nullptr;
    threadCrypto()
    {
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

// Keys the two digests: the key (hashed when longer than a block), padded
// with zeros to the block, XORed with 0x36 inside and 0x5c outside.
bool hmac_key(keyedMac &m, const uint8_t *key, int klen)
{
    uint8_t block[64] = {};
    const int bs = EVP_MD_get_block_size(m.md);
    if (bs <= 0 || bs > int(sizeof block) || klen < 0)
        return false;
    if (klen > bs) {
        unsigned got = 0;
        EVP_Digest(key, size_t(klen), block, &got, m.md, nullptr);
    } else {
        std::memcpy(block, key, size_t(klen));
    }
    uint8_t pad[64];
    for (int i = 0; i < bs; ++i)
        pad[i] = block[i] ^ 0x36;
    if (EVP_DigestInit_ex(m.inner, m.md, nullptr) != 1 || EVP_DigestUpdate(m.inner, pad, size_t(bs)) != 1)
        return false;
    for (int i = 0; i < bs; ++i)
        pad[i] = block[i] ^ 0x5c;
    return EVP_DigestInit_ex(m.outer, m.md, nullptr) == 1 && EVP_DigestUpdate(m.outer, pad, size_t(bs)) == 1;
}

void hmac(const EVP_MD *md, const uint8_t *key, int klen, const uint8_t *d, size_t n, uint8_t *out)
{
    keyedMac &m = md == EVP_md5() ? crypto().md5 : crypto().sha1;
    if (m.klen != klen || klen > int(sizeof m.key) || std::memcmp(m.key, key, size_t(klen)) != 0) {
        m.klen = -1;
        if (klen > int(sizeof m.key) || !hmac_key(m, key, klen))
            return;
        m.klen = klen;
        std::memcpy(m.key, key, size_t(klen));
    }
    uint8_t inner[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_MD_CTX_copy_ex(m.work, m.inner);
    EVP_DigestUpdate(m.work, d, n);
    EVP_DigestFinal_ex(m.work, inner, &len);
    EVP_MD_CTX_copy_ex(m.work, m.outer);
    EVP_DigestUpdate(m.work, inner, len);
    EVP_DigestFinal_ex(m.work, out, &len);
}

// AES-256-CBC without padding over whole blocks, from `in` to `out` (the
// same buffer or apart), the chain starting at iv.
bool aes_cbc_to(const uint8_t key[32], const uint8_t iv[16], const uint8_t *in, uint8_t *out, int n, bool enc)
{
    if (n % 16 || n <= 0)
        return n == 0;
    keyedCipher &k = enc ? crypto().aes_enc : crypto().aes_dec;
    EVP_CIPHER_CTX *c = k.ctx;
    if (!k.keyed || std::memcmp(k.key, key, 32) != 0) {
        k.keyed = EVP_CipherInit_ex(c, g_aes, nullptr, key, iv, enc ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(c, 0) == 1;
        if (!k.keyed)
            return false;
        std::memcpy(k.key, key, 32);
        std::memcpy(k.chain, iv, 16);
    }
    // The chain value the context holds, where the packet wants iv: the
    // difference goes into the first block, before encryption or after
    // decryption.
    uint8_t fold[16], last[16];
    for (int i = 0; i < 16; ++i)
        fold[i] = k.chain[i] ^ iv[i];
    int got = 0;
    if (enc) {
        if (in != out)
            std::memmove(out, in, size_t(n));
        for (int i = 0; i < 16; ++i)
            out[i] ^= fold[i];
        k.keyed = EVP_CipherUpdate(c, out, &got, out, n) == 1 && got == n;
        std::memcpy(k.chain, out + n - 16, 16);
        return k.keyed;
    }
    std::memcpy(last, in + n - 16, 16); // in may be out
    k.keyed = EVP_CipherUpdate(c, out, &got, in, n) == 1 && got == n;
    for (int i = 0; i < 16; ++i)
        out[i] ^= fold[i];
    std::memcpy(k.chain, last, 16);
    return k.keyed;
}

bool aes_cbc(const uint8_t key[32], const uint8_t iv[16], uint8_t *buf, int n, bool enc)
{
    return aes_cbc_to(key, iv, buf, buf, n, enc);
}

void rc4(const uint8_t key[16], uint8_t *buf, int n)
{
    rc4_to(key, buf, buf, n);
}

void rc4_to(const uint8_t key[16], const uint8_t *in, uint8_t *out, int n)
{
    EVP_CIPHER_CTX *c = crypto().rc4;
    int got = 0;
    EVP_CipherInit_ex(c, g_rc4, nullptr, key, nullptr, 1);
    EVP_CipherUpdate(c, out, &got, in, n);
}
} // namespace gw
