// AES / Rijndael: published known answers on both code paths, random
// agreement with OpenSSL, the chain rules and the refusals.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cryptoVectors.h"
#include "foundation/aes.h"
#include "foundation/cpuFeatures.h"

namespace cv = crypto_vectors;

namespace {

using bytes = std::vector<uint8_t>;

// Runs every test once on the portable code and once on the AES instructions.
class aesPath : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (GetParam() && !cpu_features::has_aes_hw())
            GTEST_SKIP() << "no AES instructions on this processor";
        cpu_features::force_portable(!GetParam());
    }
    void TearDown() override { cpu_features::force_portable(false); }

    void keyed(aes &a, const bytes &key, const uint8_t *iv)
    {
        ASSERT_TRUE(a.set_key(key.data(), iv, static_cast<uint32_t>(key.size()), 16));
        ASSERT_EQ(a.uses_hw(), GetParam());
    }
};

const EVP_CIPHER *evp_cipher(int mode, size_t key_length)
{
    switch (mode) {
    case AES_MODE_CBC:
        return key_length == 16 ? EVP_aes_128_cbc() : key_length == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    case AES_MODE_CFB:
        return key_length == 16 ? EVP_aes_128_cfb128()
                                : key_length == 24 ? EVP_aes_192_cfb128() : EVP_aes_256_cfb128();
    default:
        return key_length == 16 ? EVP_aes_128_ecb() : key_length == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    }
}

bytes openssl_crypt(bool enc, int mode, const bytes &key, const bytes &iv, const bytes &in)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    bytes out(in.size() + 32);
    int n = 0, m = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, evp_cipher(mode, key.size()), nullptr, key.data(),
                                   mode == AES_MODE_ECB ? nullptr : iv.data(), enc ? 1 : 0));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n, &m));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

} // namespace

TEST_P(aesPath, cavpKnownAnswers)
{
    struct fileSet {
        const char *dir;
        const char *prefix;
        int mode;
    };
    const fileSet sets[] = {{"ECB", "ECB", AES_MODE_ECB}, {"CBC", "CBC", AES_MODE_CBC}, {"CFB", "CFB128", AES_MODE_CFB}};
    const char *kinds[] = {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"};
    size_t checked = 0;
    for (const auto &set : sets)
        for (const char *kind : kinds)
            for (int bits : {128, 192, 256}) {
                const std::string file = std::string("ciphers/AES/") + set.dir + "/" + set.prefix + kind +
                                         std::to_string(bits) + ".rsp";
                for (const auto &r : cv::load(file)) {
                    const bytes key = cv::unhex(r.at("KEY"));
                    const bytes pt = cv::unhex(r.at("PLAINTEXT"));
                    const bytes ct = cv::unhex(r.at("CIPHERTEXT"));
                    const bytes iv = r.has("IV") ? cv::unhex(r.at("IV")) : bytes(16, 0);
                    const bool enc = r.section == "ENCRYPT";
                    aes a;
                    keyed(a, key, iv.data());
                    bytes out(pt.size(), 0);
                    ASSERT_TRUE(enc ? a.encrypt(pt.data(), out.data(), out.size(), set.mode)
                                    : a.decrypt(ct.data(), out.data(), out.size(), set.mode));
                    EXPECT_EQ(cv::hex(out), cv::hex(enc ? ct : pt)) << file << " " << r.section << " COUNT "
                                                                    << r.at("COUNT");
                    ++checked;
                }
            }
    EXPECT_GT(checked, 2000u);
}

// FIPS 197 C.3 through the single-block calls.
TEST_P(aesPath, singleBlockFips197)
{
    bytes key(32), pt(16);
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 16; ++i)
        pt[i] = static_cast<uint8_t>(i * 0x11);
    aes a;
    keyed(a, key, nullptr);
    uint8_t ct[16], back[16];
    a.encrypt_block(pt.data(), ct);
    EXPECT_EQ(cv::hex(ct, 16), "8ea2b7ca516745bfeafc49904b496089");
    a.decrypt_block(ct, back);
    EXPECT_EQ(cv::hex(back, 16), cv::hex(pt));
}

// Random keys, IVs and lengths, each buffer split into chained calls at random
// block boundaries (some in place), against OpenSSL in one call.
TEST_P(aesPath, randomAgreesWithOpenssl)
{
    std::mt19937_64 rng(0xae5 + GetParam());
    for (int round = 0; round < 3000; ++round) {
        const size_t klen = 16 + 8 * (rng() % 3);
        const int mode = static_cast<int>(rng() % 3);
        bytes key(klen), iv(16), pt(16 * (rng() % 130));
        for (auto *v : {&key, &iv, &pt})
            for (auto &b : *v)
                b = static_cast<uint8_t>(rng());
        const bytes want = openssl_crypt(true, mode, key, iv, pt);

        aes enc, dec;
        keyed(enc, key, iv.data());
        keyed(dec, key, iv.data());
        bytes ct(pt.size(), 0), back(pt.size(), 0);
        size_t at = 0;
        while (at < pt.size()) {
            const size_t n = std::min(pt.size() - at, 16 * (1 + rng() % 12));
            if (rng() % 2) {
                std::memcpy(ct.data() + at, pt.data() + at, n);
                ASSERT_TRUE(enc.encrypt(ct.data() + at, ct.data() + at, n, mode));
            } else {
                ASSERT_TRUE(enc.encrypt(pt.data() + at, ct.data() + at, n, mode));
            }
            at += n;
        }
        ASSERT_EQ(cv::hex(ct), cv::hex(want)) << "mode " << mode << " key " << klen << " len " << pt.size();
        at = 0;
        while (at < ct.size()) {
            const size_t n = std::min(ct.size() - at, 16 * (1 + rng() % 12));
            if (rng() % 2) {
                std::memcpy(back.data() + at, ct.data() + at, n);
                ASSERT_TRUE(dec.decrypt(back.data() + at, back.data() + at, n, mode));
            } else {
                ASSERT_TRUE(dec.decrypt(ct.data() + at, back.data() + at, n, mode));
            }
            at += n;
        }
        ASSERT_EQ(cv::hex(back), cv::hex(pt)) << "mode " << mode << " key " << klen << " len " << pt.size();
    }
}

// The chain: carried across calls, shared by both directions, restarted by
// an IV, kept by a null IV, left alone with fixed_chain.
TEST_P(aesPath, chainRules)
{
    bytes key(32, 0x42), iv(16, 0x17), pt(64);
    for (size_t i = 0; i < pt.size(); ++i)
        pt[i] = static_cast<uint8_t>(i * 7);
    const bytes whole = openssl_crypt(true, AES_MODE_CBC, key, iv, pt);

    // two calls == one call
    aes a;
    keyed(a, key, iv.data());
    bytes out(64);
    ASSERT_TRUE(a.encrypt(pt.data(), out.data(), 32, AES_MODE_CBC));
    ASSERT_TRUE(a.encrypt(pt.data() + 32, out.data() + 32, 32, AES_MODE_CBC));
    EXPECT_EQ(cv::hex(out), cv::hex(whole));

    // re-key with a null IV: the chain runs on from the last ciphertext block
    aes b;
    keyed(b, key, iv.data());
    ASSERT_TRUE(b.encrypt(pt.data(), out.data(), 32, AES_MODE_CBC));
    keyed(b, key, nullptr);
    ASSERT_TRUE(b.encrypt(pt.data() + 32, out.data() + 32, 32, AES_MODE_CBC));
    EXPECT_EQ(cv::hex(out), cv::hex(whole));
    aes fresh;
    keyed(fresh, key, whole.data() + 16);
    bytes tail(32);
    ASSERT_TRUE(fresh.decrypt(whole.data() + 32, tail.data(), 32, AES_MODE_CBC));
    EXPECT_EQ(cv::hex(tail), cv::hex(bytes(pt.begin() + 32, pt.end())));

    // one chain for both directions: a decrypt after an encrypt starts from
    // the encrypt's last block
    aes c;
    keyed(c, key, iv.data());
    ASSERT_TRUE(c.encrypt(pt.data(), out.data(), 16, AES_MODE_CBC));
    ASSERT_TRUE(c.decrypt(whole.data() + 16, tail.data(), 16, AES_MODE_CBC));
    EXPECT_EQ(cv::hex(tail.data(), 16), cv::hex(pt.data() + 16, 16));

    // fixed_chain: every call starts from the IV
    aes d;
    keyed(d, key, iv.data());
    d.fixed_chain = true;
    bytes same(32, 0x5a), o1(32), o2(32);
    ASSERT_TRUE(d.encrypt(same.data(), o1.data(), 16, AES_MODE_CBC));
    ASSERT_TRUE(d.encrypt(same.data() + 16, o1.data() + 16, 16, AES_MODE_CBC));
    EXPECT_EQ(cv::hex(o1.data(), 16), cv::hex(o1.data() + 16, 16));
    ASSERT_TRUE(d.decrypt(o1.data(), o2.data(), 32, AES_MODE_CBC));
    EXPECT_EQ(cv::hex(o2.data(), 16), cv::hex(same.data(), 16));

    // a null key only sets a new IV and keeps the schedule
    aes e;
    keyed(e, key, bytes(16, 0).data());
    ASSERT_TRUE(e.set_key(nullptr, iv.data(), 32, 16));
    ASSERT_TRUE(e.encrypt(pt.data(), out.data(), 64, AES_MODE_CBC));
    EXPECT_EQ(cv::hex(out), cv::hex(whole));
}

// In-place decryption in every mode (CFB included, which must keep the
// ciphertext block before overwriting it).
TEST_P(aesPath, inPlaceRoundTrip)
{
    bytes key(24, 3), iv(16, 9), pt(160);
    for (size_t i = 0; i < pt.size(); ++i)
        pt[i] = static_cast<uint8_t>(i ^ 0xa5);
    for (int mode : {AES_MODE_ECB, AES_MODE_CBC, AES_MODE_CFB}) {
        aes enc, dec;
        keyed(enc, key, iv.data());
        keyed(dec, key, iv.data());
        bytes buf = pt;
        ASSERT_TRUE(enc.encrypt(buf.data(), buf.data(), buf.size(), mode));
        EXPECT_EQ(cv::hex(buf), cv::hex(openssl_crypt(true, mode, key, iv, pt))) << mode;
        ASSERT_TRUE(dec.decrypt(buf.data(), buf.data(), buf.size(), mode));
        EXPECT_EQ(cv::hex(buf), cv::hex(pt)) << mode;
    }
}

// Refusals leave the output untouched, so an in-place caller never sends
// plaintext believing it enciphered.
TEST_P(aesPath, refusalsLeaveOutputUntouched)
{
    bytes key(32, 1), iv(16, 2);
    const bytes pt(48, 0x33);
    struct tcase {
        const char *what;
        bool key_it;
        size_t length;
    };
    const tcase cases[] = {{"15 bytes", true, 15}, {"17 bytes", true, 17}, {"47 bytes", true, 47},
                           {"unkeyed", false, 16}, {"unkeyed, empty", false, 0}};
    for (const auto &c : cases)
        for (int mode : {AES_MODE_ECB, AES_MODE_CBC, AES_MODE_CFB}) {
            aes a;
            if (c.key_it)
                keyed(a, key, iv.data());
            bytes out(48, 0xee);
            EXPECT_FALSE(a.encrypt(pt.data(), out.data(), c.length, mode)) << c.what;
            EXPECT_FALSE(a.decrypt(pt.data(), out.data(), c.length, mode)) << c.what;
            EXPECT_EQ(out, bytes(48, 0xee)) << c.what;
            uint8_t blk[16];
            std::memset(blk, 0xee, 16);
            if (!c.key_it) {
                a.encrypt_block(pt.data(), blk);
                EXPECT_EQ(bytes(blk, blk + 16), bytes(16, 0xee));
            }
        }

    // an empty buffer on a keyed object is done, and nothing is written
    aes k;
    keyed(k, key, iv.data());
    bytes out(16, 0xee);
    EXPECT_TRUE(k.encrypt(pt.data(), out.data(), 0, AES_MODE_CBC));
    EXPECT_EQ(out, bytes(16, 0xee));
}

TEST_P(aesPath, unsupportedLengthsChangeNothing)
{
    bytes key(32, 1), other(20, 9), iv(16, 2);
    aes fresh;
    EXPECT_FALSE(fresh.set_key(other.data(), iv.data(), 20, 16));
    EXPECT_FALSE(fresh.is_keyed());
    EXPECT_FALSE(fresh.set_key(key.data(), iv.data(), 32, 20));
    EXPECT_FALSE(fresh.is_keyed());

    aes a;
    keyed(a, key, iv.data());
    a.fixed_chain = true;
    bytes before(16), after(16);
    const bytes pt(16, 4);
    ASSERT_TRUE(a.encrypt(pt.data(), before.data(), 16, AES_MODE_CBC));
    EXPECT_FALSE(a.set_key(other.data(), bytes(16, 0).data(), 20, 16));
    EXPECT_TRUE(a.is_keyed());
    ASSERT_TRUE(a.encrypt(pt.data(), after.data(), 16, AES_MODE_CBC));
    EXPECT_EQ(before, after); // old key and old IV still in force
}

INSTANTIATE_TEST_SUITE_P(paths, aesPath, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "hardware" : "portable"; });
