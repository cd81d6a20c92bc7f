// RC4: RFC 6229 keystreams fed in odd-sized pieces, random agreement with
// OpenSSL for keys of 1-256 bytes, and the state rules.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cryptoVectors.h"
#include "foundation/rc4.h"

namespace cv = crypto_vectors;

namespace {

using bytes = std::vector<uint8_t>;

// XORing the keystream into zeros leaves the keystream itself, so out starts zeroed and rc4_crypt
// works on it in place. The cipher's position lives in st between calls, which makes the result
// independent of how the length is cut up.
bytes keystream(const bytes &key, size_t length, std::mt19937_64 &rng)
{
    rc4State st;
    EXPECT_TRUE(rc4_init(key.data(), key.size(), &st));
    bytes out(length, 0);
    size_t at = 0;
    while (at < length) {
        // Pieces are 0 to 36 bytes. A zero leaves at where it is and the loop draws again; the min
        // cuts the last piece so that at ends exactly on length.
        const size_t n = std::min(length - at, static_cast<size_t>(rng() % 37));
        rc4_crypt(out.data() + at, n, &st);
        at += n;
    }
    return out;
}

} // namespace

TEST(rc4, rfc6229)
{
    std::mt19937_64 rng(6229);
    size_t checked = 0;
    for (int bits : {40, 56, 64, 80, 128, 192, 256}) {
        const std::string file = "ciphers/ARC4/rfc-6229-" + std::to_string(bits) + ".txt";
        std::map<std::string, bytes> streams;
        for (const auto &r : cv::load(file)) {
            bytes &ks = streams[r.at("KEY")];
            // One stream per key serves all its offsets. The RFC's highest offset is 4096 with 16
            // bytes of text, so 4112 of the 4200 bytes are needed; at() throws if a vector reaches
            // further.
            if (ks.empty())
                ks = keystream(cv::unhex(r.at("KEY")), 4200, rng);
            const size_t off = std::stoul(r.at("OFFSET"));
            const bytes pt = cv::unhex(r.at("PLAINTEXT"));
            bytes ct(pt.size());
            for (size_t i = 0; i < pt.size(); ++i)
                ct[i] = pt[i] ^ ks.at(off + i);
            EXPECT_EQ(cv::hex(ct), r.at("CIPHERTEXT")) << file << " offset " << off;
            ++checked;
        }
    }
    // 7 key sizes, 2 keys each, 18 offsets per key: 252. Without this floor, empty vector files
    // would pass with nothing compared.
    EXPECT_GE(checked, 7u * 2 * 18);
}

TEST(rc4, randomAgreesWithOpenssl)
{
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly switches off OpenSSL's automatic loading of the default one,
    // so both are loaded by hand.
    OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
    ASSERT_NE(legacy, nullptr) << "OpenSSL legacy provider (RC4) not available";
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    ASSERT_NE(cipher, nullptr);
    std::mt19937_64 rng(4);
    for (int round = 0; round < 500; ++round) {
        // Rounds 0 to 255 take each length from 1 to 256 once; the other 244 draw at random from
        // the same range.
        const size_t klen = round < 256 ? static_cast<size_t>(round + 1) : 1 + rng() % 256;
        bytes key(klen), data(rng() % 3000);
        for (auto &b : key)
            b = static_cast<uint8_t>(rng());
        for (auto &b : data)
            b = static_cast<uint8_t>(rng());

        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        // The order matters: choose the cipher without a key, set the key length, then give the
        // key. With the key in the first call, OpenSSL would read RC4's default 16 bytes.
        ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr));
        ASSERT_EQ(1, EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(klen)));
        ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nullptr));
        // The extra byte keeps the buffer non-empty when data is empty; the resize to n drops it.
        bytes want(data.size() + 1);
        int n = 0;
        ASSERT_EQ(1, EVP_EncryptUpdate(ctx, want.data(), &n, data.data(), static_cast<int>(data.size())));
        want.resize(static_cast<size_t>(n));
        EVP_CIPHER_CTX_free(ctx);

        rc4State st;
        ASSERT_TRUE(rc4_init(key.data(), klen, &st));
        bytes got = data;
        rc4_crypt(got.data(), got.size(), &st);
        ASSERT_EQ(cv::hex(got), cv::hex(want)) << "key length " << klen;
    }
    EVP_CIPHER_free(cipher);
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(deflt);
}

TEST(rc4, stateCarriesAndRefusals)
{
    const bytes key = {1, 2, 3, 4, 5};
    rc4State a, b;
    ASSERT_TRUE(rc4_init(key.data(), key.size(), &a));
    ASSERT_TRUE(rc4_init(key.data(), key.size(), &b));
    uint8_t one[12] = {}, two[12] = {};
    rc4_crypt(one, 12, &a);
    rc4_crypt(two, 5, &b);
    rc4_crypt(two + 5, 7, &b);
    EXPECT_EQ(std::memcmp(one, two, 12), 0);

    // length 0 changes neither data nor state
    rc4State before;
    std::memcpy(&before, &a, sizeof a);
    uint8_t data[4] = {9, 9, 9, 9};
    rc4_crypt(data, 0, &a);
    EXPECT_EQ(std::memcmp(&before, &a, sizeof a), 0);
    EXPECT_EQ(data[0], 9);

    // an empty key is refused and the state left alone
    EXPECT_FALSE(rc4_init(key.data(), 0, &a));
    EXPECT_EQ(std::memcmp(&before, &a, sizeof a), 0);

    // the same call deciphers
    uint8_t text[12] = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'};
    rc4State e, d;
    // Each direction needs its own fresh state. Deciphering with e would go on at keystream byte
    // 12 instead of byte 0.
    rc4_init(key.data(), key.size(), &e);
    rc4_init(key.data(), key.size(), &d);
    rc4_crypt(text, 12, &e);
    rc4_crypt(text, 12, &d);
    EXPECT_EQ(std::memcmp(text, "hello world!", 12), 0);
}
