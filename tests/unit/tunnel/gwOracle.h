#pragma once
// An independent gateway side of the handshake for the tests, written from
// the message table alone with OpenSSL: what a real gateway would answer to
// I2 and I3.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gworacle {

using bytes = std::vector<uint8_t>;

inline bytes md5(const bytes &d)
{
    bytes out(16);
    EVP_Digest(d.data(), d.size(), out.data(), nullptr, EVP_md5(), nullptr);
    return out;
}
inline bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline bytes aes(const bytes &key, const bytes &iv, const bytes &in, bool enc)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    bytes out(in.size() + 16);
    int n = 0, f = 0;
    EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), enc);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &f);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + f));
    return out;
}
inline bytes hmac_sha1(const bytes &key, const bytes &d)
{
    bytes out(20);
    unsigned n = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), d.data(), d.size(), out.data(), &n);
    return out;
}
inline bytes be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// The gateway's side of I2/R2 and I3/R3, from the message table alone.
struct oracleGateway {
    bytes k, iv16, nc, ng;
    explicit oracleGateway(const std::string &password)
    {
        const bytes k0 = md5(bytes(password.begin(), password.end()));
        k = cat(k0, md5(k0));
        iv16 = md5(k0);
        ng.resize(32);
        RAND_bytes(ng.data(), 32);
    }
    // R2 for an I2, or empty when the I2 does not check.
    bytes r2(const bytes &i2)
    {
        nc = aes(k, iv16, bytes(i2.begin(), i2.begin() + 32), false);
        if (hmac_sha1(k, nc) != bytes(i2.begin() + 32, i2.end()))
            return {};
        return cat(aes(nc, md5(nc), ng, true), hmac_sha1(k, ng));
    }
    bytes r3(const bytes &i3, uint32_t verdict)
    {
        const bytes got = aes(k, iv16, bytes(i3.begin(), i3.begin() + 32), false);
        if (got != ng || hmac_sha1(k, got) != bytes(i3.begin() + 32, i3.end()))
            return {};
        const bytes t1 = md5(k);
        const bytes x = cat(be32(verdict), bytes(28, 0x5A));
        return cat(aes(cat(t1, md5(t1)), md5(t1), x, true), hmac_sha1(k, x));
    }
};

} // namespace gworacle
