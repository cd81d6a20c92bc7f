// MD5, SHA-1 and SHA-256: published known answers on both code paths, the
// streaming interfaces against OpenSSL, and the class rules of md5 and sha1.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "cpuPath.h"
#include "cryptoVectors.h"
#include "foundation/cpuFeatures.h"
#include "foundation/digests.h"

namespace cv = crypto_vectors;

namespace {

using bytes = std::vector<uint8_t>;

// The bool parameter of the suite chooses the code path, so every TEST_P below runs once with
// false and once with true.
class shaPath : public cpuPath {
protected:
    shaPath() : cpuPath(cpu_features::has_sha_hw, "SHA") {}
};

// Len counts bits while the bytes are wanted here: Len = 24 keeps three bytes.
bytes message_of(const cv::record &r)
{
    bytes m = cv::unhex(r.at("Msg"));
    m.resize(std::stoul(r.at("Len")) / 8); // "Len = 0" comes with "Msg = 00"
    return m;
}

// Takes the hex from the pointer each digest function returns, so that return value is tested as
// well. Any name other than md5 and sha1 means sha256, whose 32 bytes are the most that out has to
// hold.
std::string ours(const std::string &algo, const bytes &m)
{
    uint8_t out[32];
    if (algo == "md5")
        return cv::hex(md5_digest(m.data(), static_cast<uint32_t>(m.size()), out), 16);
    if (algo == "sha1")
        return cv::hex(sha1_digest(m.data(), static_cast<uint32_t>(m.size()), out), 20);
    return cv::hex(sha256_digest(m.data(), static_cast<uint32_t>(m.size()), out), 32);
}

std::string openssl_digest(const EVP_MD *md, const bytes &m)
{
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(m.data(), m.size(), out, &n, md, nullptr);
    return cv::hex(out, n);
}

} // namespace

TEST_P(shaPath, knownAnswers)
{
    struct fileCase {
        const char *algo;
        const char *file;
    };
    const fileCase files[] = {
        {"md5", "hashes/MD5/rfc-1321.txt"},          {"sha1", "hashes/SHA1/SHA1ShortMsg.rsp"},
        {"sha1", "hashes/SHA1/SHA1LongMsg.rsp"},     {"sha256", "hashes/SHA2/SHA256ShortMsg.rsp"},
        {"sha256", "hashes/SHA2/SHA256LongMsg.rsp"},
    };
    for (const auto &f : files) {
        const auto recs = cv::load(f.file);
        // The floor catches a file that loads empty or almost empty, which would otherwise pass
        // without a single comparison. RFC 1321 lists seven strings.
        EXPECT_GE(recs.size(), 7u) << f.file;
        for (const auto &r : recs)
            EXPECT_EQ(ours(f.algo, message_of(r)), r.at("MD")) << f.file << " Len " << r.at("Len");
    }
}

// Streaming in random pieces gives the one-shot digest, for every length
// around the block and padding edges and beyond.
TEST_P(shaPath, streamingAgreesWithOpenssl)
{
    // The seed differs between the two paths but is fixed for each, so a failing round can be
    // repeated.
    std::mt19937_64 rng(7 + GetParam());
    for (int round = 0; round < 400; ++round) {
        // The first 200 rounds take the lengths 0 to 199 in turn, passing three 64-byte block ends
        // and the padding edges at 55 and 56 bytes. Later rounds draw up to 4999.
        const size_t len = round < 200 ? static_cast<size_t>(round) : rng() % 5000;
        bytes m(len);
        for (auto &b : m)
            b = static_cast<uint8_t>(rng());
        md5 m5;
        sha1 s1;
        sha256Context s256;
        sha256_init(&s256);
        size_t at = 0;
        while (at < len) {
            // A piece can be 0 bytes long, which must leave the state unchanged; the loop then
            // just draws again.
            const size_t n = std::min(len - at, static_cast<size_t>(rng() % 150));
            m5.update(m.data() + at, static_cast<uint32_t>(n));
            s1.update(m.data() + at, static_cast<uint32_t>(n));
            sha256_update(&s256, m.data() + at, n);
            at += n;
        }
        uint8_t d5[16], d1[20], d256[32];
        m5.finalize().digest(d5);
        s1.final();
        s1.get_hash(d1);
        sha256_final(&s256, d256);
        ASSERT_EQ(cv::hex(d5, 16), openssl_digest(EVP_md5(), m)) << len;
        ASSERT_EQ(cv::hex(d1, 20), openssl_digest(EVP_sha1(), m)) << len;
        ASSERT_EQ(cv::hex(d256, 32), openssl_digest(EVP_sha256(), m)) << len;
    }
}

INSTANTIATE_TEST_SUITE_P(paths, shaPath, ::testing::Values(false, true), cpu_path_name);

TEST(md5, digestOnlyOnceFinalized)
{
    md5 m;
    uint8_t d[16];
    // Filled with 0xff first, so the zeros expected below prove that digest wrote them.
    std::memset(d, 0xff, sizeof d);
    m.digest(d);
    EXPECT_EQ(bytes(d, d + 16), bytes(16, 0));
    EXPECT_EQ(m.hexdigest(), "");

    m.update("abc", 3);
    m.digest(d);
    EXPECT_EQ(bytes(d, d + 16), bytes(16, 0)); // asking does not finalize
    m.finalize();
    EXPECT_EQ(m.hexdigest(), "900150983cd24fb0d6963f7d28e17f72");
    m.finalize(); // a second finalize changes nothing
    EXPECT_EQ(m.hexdigest(), "900150983cd24fb0d6963f7d28e17f72");

    // The string constructor hashes and finalizes in one go, or hexdigest would be empty here.
    EXPECT_EQ(md5(std::string()).hexdigest(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5(std::string("message digest")).hexdigest(), "f96b697d7cb7938d525a2f31aaf161d0");

    // init makes a finalized object usable again: the next digest is that of "a" alone, with
    // nothing left over from "abc".
    m.init();
    m.update("a", 1);
    EXPECT_EQ(m.finalize().hexdigest(), "0cc175b9c0f1b6a831c399e269772661");
}

TEST(sha1, reportAndFile)
{
    sha1 s;
    s.update("abc", 3);
    s.final();
    std::string text;
    s.report(text, 0);
    EXPECT_EQ(text, "A9 99 3E 36 47 06 81 6A BA 3E 25 71 78 50 C2 6C 9C D0 D8 9D");
    text = "x:";
    // Type 1 prints decimal and appends to what the string already holds: A9 99 3E is 169 153 62,
    // and the 14 characters end inside the 54 for 36.
    s.report(text, 1);
    EXPECT_EQ(text.substr(0, 14), "x:169 153 62 5");
    text.clear();
    s.report(text, 7);
    EXPECT_EQ(text, "Error: Unknown report type!");

    // a file of 20000 bytes, read in pieces, gives its digest
    char path[] = "/tmp/ostrel-sha1-XXXXXX";
    // mkstemp writes the final name into path, so path has to be a writable array and not a
    // pointer to a literal.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    bytes content(20000);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i * 31);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    sha1 f;
    EXPECT_TRUE(f.hash_file(path));
    // hash_file only feeds the bytes in, so final must still be called before the digest is read.
    f.final();
    uint8_t d[20];
    f.get_hash(d);
    EXPECT_EQ(cv::hex(d, 20), openssl_digest(EVP_sha1(), content));
    unlink(path);
    EXPECT_FALSE(f.hash_file(nullptr));
    EXPECT_FALSE(f.hash_file("/nonexistent/ostrel"));
}
