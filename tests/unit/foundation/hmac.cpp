// HMAC-MD5 and HMAC-SHA1: RFC 2202 on both code paths, and every interface
// against OpenSSL for keys of 0-200 bytes and data of 0-64 KiB.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>
#include <vector>

#include "cpuPath.h"
#include "cryptoVectors.h"
#include "foundation/cpuFeatures.h"
#include "foundation/hmac.h"

namespace cv = crypto_vectors;

namespace {

using bytes = std::vector<uint8_t>;

// Hands the base class the probe for SHA hardware and a label; the bool parameter of each test
// picks the path to run.
class hmacPath : public cpuPath {
protected:
    hmacPath() : cpuPath(cpu_features::has_sha_hw, "SHA") {}
};

// Gives the reference MAC as hex, so results compare as strings and a mismatch prints readably.
// The digest chosen by md sets the length: 16 bytes for MD5, 20 for SHA-1, 32 for SHA-256.
std::string openssl_hmac(const EVP_MD *md, const bytes &key, const bytes &data)
{
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    // data() of an empty vector may be null; a dummy byte with length 0 keeps null pointers out of
    // the OpenSSL call.
    static const uint8_t none = 0;
    HMAC(md, key.empty() ? &none : key.data(), static_cast<int>(key.size()),
         data.empty() ? &none : data.data(), data.size(), out, &n);
    return cv::hex(out, n);
}

} // namespace

TEST_P(hmacPath, rfc2202)
{
    for (const char *file : {"HMAC/rfc-2202-md5.txt", "HMAC/rfc-2202-sha1.txt"}) {
        const bool is_sha1 = std::string(file).find("sha1") != std::string::npos;
        const auto recs = cv::load(file);
        // RFC 2202 has seven cases per hash. The count also catches a file that loads short or
        // empty, where the loop would check too little and still pass.
        EXPECT_EQ(recs.size(), 7u) << file;
        for (const auto &r : recs) {
            const bytes key = cv::unhex(r.at("Key"));
            const bytes msg = cv::unhex(r.at("Msg"));
            // Sized for SHA-1; MD5 fills only the first 16 bytes, hence the length chosen in the
            // comparison.
            uint8_t out[20];
            if (is_sha1)
                hmac_sha1(msg.data(), static_cast<uint32_t>(msg.size()), key.data(),
                          static_cast<uint32_t>(key.size()), out);
            else
                hmac_md5(msg.data(), static_cast<uint32_t>(msg.size()), key.data(),
                         static_cast<int32_t>(key.size()), out);
            EXPECT_EQ(cv::hex(out, is_sha1 ? 20 : 16), r.at("MD")) << file << " key " << key.size();
        }
    }
}

// The key-length edges (empty, exactly one block, one byte over, hashed) and
// random keys and data, through every interface; data far beyond 4032 bytes
// included.
TEST_P(hmacPath, agreesWithOpenssl)
{
    // A fixed seed makes a failure repeatable; adding the parameter gives the two paths different
    // data.
    std::mt19937_64 rng(0x4ac + GetParam());
    // Pairs of key length and data length. Keys of 65, 80 and 200 bytes exceed the 64-byte block
    // and are hashed first. Data of 55 bytes is the longest tail that still fits one block with
    // its padding: 55 + 1 + 8 = 64.
    std::vector<std::pair<size_t, size_t>> shapes = {{0, 0},     {0, 100},   {64, 100},   {65, 100},
                                                     {64, 4032}, {20, 4033}, {80, 65536}, {200, 55}};
    // Key lengths run from 0 to 200. The first 200 rounds keep the data below 2000 bytes, the last
    // 100 go up to 65536, so long inputs are covered without slowing each round.
    for (int i = 0; i < 300; ++i)
        shapes.emplace_back(rng() % 201, i < 200 ? rng() % 2000 : rng() % 65537);
    for (const auto &[klen, dlen] : shapes) {
        // For a length of 0 the interfaces below get whatever data() of an empty vector returns,
        // which may be null.
        bytes key(klen), data(dlen);
        for (auto &b : key)
            b = static_cast<uint8_t>(rng());
        for (auto &b : data)
            b = static_cast<uint8_t>(rng());
        const std::string want1 = openssl_hmac(EVP_sha1(), key, data);
        const std::string want5 = openssl_hmac(EVP_md5(), key, data);
        const std::string want256 = openssl_hmac(EVP_sha256(), key, data);
        const auto dl = static_cast<uint32_t>(data.size());
        uint8_t out[20];

        // SHA-1 goes through the one-shot function, the context and the keyed object in turn, each
        // compared before the next overwrites out.
        hmac_sha1(data.data(), dl, key.data(), static_cast<uint32_t>(klen), out);
        ASSERT_EQ(cv::hex(out, 20), want1) << klen << "/" << dlen;
        hmac_sha1_ctx ctx;
        ctx.compute(data.data(), dl, key.data(), static_cast<int32_t>(klen), out);
        ASSERT_EQ(cv::hex(out, 20), want1) << klen << "/" << dlen;
        const hmacSha1Key k1(key.data(), klen);
        k1.compute(data.data(), data.size(), out);
        ASSERT_EQ(cv::hex(out, 20), want1) << klen << "/" << dlen;

        hmac_md5(data.data(), dl, key.data(), static_cast<int32_t>(klen), out);
        ASSERT_EQ(cv::hex(out, 16), want5) << klen << "/" << dlen;
        const hmacMd5Key k5(key.data(), klen);
        k5.compute(data.data(), data.size(), out);
        ASSERT_EQ(cv::hex(out, 16), want5) << klen << "/" << dlen;

        uint8_t out256[32];
        // SHA-256 needs its own 32-byte buffer, since out holds only 20.
        hmac_sha256(data.data(), data.size(), key.data(), klen, out256);
        ASSERT_EQ(cv::hex(out256, 32), want256) << klen << "/" << dlen;
    }
}

// A keyed object is reusable: the same key gives the same MAC on every call,
// and re-keying takes effect.
TEST_P(hmacPath, keyedObjectReuse)
{
    const bytes a(32, 1), b(32, 2), data(1400, 0x61);
    hmacSha1Key k(a.data(), a.size());
    uint8_t first[20], again[20];
    k.compute(data.data(), data.size(), first);
    // The second call gives the same MAC only if the first left the state derived from the key
    // untouched.
    k.compute(data.data(), data.size(), again);
    EXPECT_EQ(cv::hex(first, 20), cv::hex(again, 20));
    EXPECT_EQ(cv::hex(first, 20), openssl_hmac(EVP_sha1(), a, data));
    // A MAC under b shows that nothing of the earlier key a is left in the object.
    k.set_key(b.data(), b.size());
    k.compute(data.data(), data.size(), again);
    EXPECT_EQ(cv::hex(again, 20), openssl_hmac(EVP_sha1(), b, data));
}

// Two MACs under one key at once (on the SHA instructions the blocks both
// messages have run interleaved): each equals OpenSSL's, for equal lengths,
// either one longer by a tail or by whole blocks, and empty ones.
TEST_P(hmacPath, pairAgreesWithOpenssl)
{
    std::mt19937_64 rng(0x63 + GetParam());
    const bytes key(32, 0x3c);
    const hmacSha1Key k(key.data(), key.size());
    // Each pair stresses another split. 1410 and 1409 both hold 22 whole blocks and differ in the
    // tail (2 and 1 bytes); 1410 and 600 differ by whole blocks, 22 against 9, and are tried both
    // ways round. 55 pads into one block while 56 needs two, as 56 + 1 + 8 = 65. 127 has one whole
    // block and 128 has two.
    const std::pair<size_t, size_t> lengths[] = {{1410, 1410}, {1410, 1409}, {1410, 600}, {600, 1410},
                                                 {0, 0},       {0, 64},      {64, 0},     {55, 56},
                                                 {127, 128},   {4096, 4097}};
    for (const auto &[la, lb] : lengths) {
        bytes a(la), b(lb);
        for (auto &x : a)
            x = static_cast<uint8_t>(rng());
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
        uint8_t out_a[20], out_b[20];
        // Both outputs are checked on their own, so swapped results or state leaking from one
        // message into the other would show.
        k.compute_pair(a.data(), a.size(), out_a, b.data(), b.size(), out_b);
        EXPECT_EQ(cv::hex(out_a, 20), openssl_hmac(EVP_sha1(), key, a)) << la << "/" << lb;
        EXPECT_EQ(cv::hex(out_b, 20), openssl_hmac(EVP_sha1(), key, b)) << la << "/" << lb;
    }
}

// Runs each test above twice, with the parameter false and then true.
INSTANTIATE_TEST_SUITE_P(paths, hmacPath, ::testing::Values(false, true), cpu_path_name);
