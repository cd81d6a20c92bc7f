// AES / Rijndael: published known answers on both code paths, random
// agreement with OpenSSL, the chain rules and the refusals.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cpuPath.h"
#include "cryptoVectors.h"
#include "foundation/aes.h"
#include "foundation/cpuFeatures.h"

namespace cv = crypto_vectors;

namespace {

using bytes = std::vector<uint8_t>;

// Runs every test once on the portable code and once on the AES instructions.
class aesPath : public cpuPath {
protected:
    aesPath() : cpuPath(cpu_features::has_aes_hw, "AES") {}

    // Keys an object for 16-byte blocks and checks which code path it took, so a test on the AES
    // instructions cannot quietly pass on portable code. The fatal assertions return only from
    // this helper: the calling test runs on after a failure here. A null iv is passed straight
    // through to set_key, which some tests rely on.
    void keyed(aes &a, const bytes &key, const uint8_t *iv)
    {
        ASSERT_TRUE(a.set_key(key.data(), iv, static_cast<uint32_t>(key.size()), 16));
        ASSERT_EQ(a.uses_hw(), GetParam());
    }
};

// Both choices end in a catch-all: a mode other than CBC or CFB gives ECB, and a key length other
// than 16 or 24 bytes gives the 256-bit cipher. The cfb128 variants feed back whole 16-byte
// blocks.
const EVP_CIPHER *evp_cipher(int mode, size_t key_length)
{
    switch (mode) {
    case AES_MODE_CBC:
        return key_length == 16   ? EVP_aes_128_cbc()
               : key_length == 24 ? EVP_aes_192_cbc()
                                  : EVP_aes_256_cbc();
    case AES_MODE_CFB:
        return key_length == 16   ? EVP_aes_128_cfb128()
               : key_length == 24 ? EVP_aes_192_cfb128()
                                  : EVP_aes_256_cfb128();
    default:
        return key_length == 16   ? EVP_aes_128_ecb()
               : key_length == 24 ? EVP_aes_192_ecb()
                                  : EVP_aes_256_ecb();
    }
}

// The reference answer: one OpenSSL pass over the whole input with a context of its own, so no
// chain carries over between calls. The input must be whole 16-byte blocks, since padding is off.
// Checks are EXPECT because the ASSERT forms need a function that returns void.
bytes openssl_crypt(bool enc, int mode, const bytes &key, const bytes &iv, const bytes &in)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    bytes out(in.size() + 32);
    int n = 0, m = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, evp_cipher(mode, key.size()), nullptr, key.data(),
                                   mode == AES_MODE_ECB ? nullptr : iv.data(), enc ? 1 : 0));
    // Without this, encryption in ECB and CBC would append a full padding block to whole-block
    // input, and 48 bytes would come back as 64, never matching the code under test.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n, &m));
    EVP_CIPHER_CTX_free(ctx);
    // The buffer started 32 bytes larger than the input; it is trimmed to what the update and
    // final steps reported, so callers can compare whole vectors.
    out.resize(static_cast<size_t>(n) + static_cast<size_t>(m));
    return out;
}

} // namespace

// Walks mode, test kind and key size, and runs each record in the direction its section names.
// Both directions share one body: the expected side is the ciphertext for ENCRYPT and the
// plaintext otherwise.
TEST_P(aesPath, cavpKnownAnswers)
{
    struct fileSet {
        const char *dir;
        const char *prefix;
        int mode;
    };
    const fileSet sets[] = {
        {"ECB", "ECB", AES_MODE_ECB}, {"CBC", "CBC", AES_MODE_CBC}, {"CFB", "CFB128", AES_MODE_CFB}};
    const char *kinds[] = {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"};
    size_t checked = 0;
    for (const auto &set : sets)
        for (const char *kind : kinds)
            for (int bits : {128, 192, 256}) {
                // The directory and the file prefix differ only for CFB: set CFB, kind VarKey and
                // 192 bits give ciphers/AES/CFB/CFB128VarKey192.rsp.
                const std::string file = std::string("ciphers/AES/") + set.dir + "/" + set.prefix + kind +
                                         std::to_string(bits) + ".rsp";
                for (const auto &r : cv::load(file)) {
                    const bytes key = cv::unhex(r.at("KEY"));
                    const bytes pt = cv::unhex(r.at("PLAINTEXT"));
                    const bytes ct = cv::unhex(r.at("CIPHERTEXT"));
                    // Records without an IV get a block of zeros, so iv.data() points at 16
                    // readable bytes whatever the mode.
                    const bytes iv = r.has("IV") ? cv::unhex(r.at("IV")) : bytes(16, 0);
                    const bool enc = r.section == "ENCRYPT";
                    // A new object for each record, because a used one would carry its chain from
                    // one record into the next.
                    aes a;
                    keyed(a, key, iv.data());
                    bytes out(pt.size(), 0);
                    ASSERT_TRUE(enc ? a.encrypt(pt.data(), out.data(), out.size(), set.mode)
                                    : a.decrypt(ct.data(), out.data(), out.size(), set.mode));
                    EXPECT_EQ(cv::hex(out), cv::hex(enc ? ct : pt))
                        << file << " " << r.section << " COUNT " << r.at("COUNT");
                    ++checked;
                }
            }
    // Guards against an empty pass: if the files yielded no records, the loop body would never run
    // and nothing above could fail.
    EXPECT_GT(checked, 2000u);
}

// FIPS 197 C.3 through the single-block calls.
TEST_P(aesPath, singleBlockFips197)
{
    bytes key(32), pt(16);
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<uint8_t>(i);
    // Gives 00, 11, 22 and so on up to ff, as 15 * 0x11 is 255 and still fits a byte.
    for (int i = 0; i < 16; ++i)
        pt[i] = static_cast<uint8_t>(i * 0x11);
    aes a;
    // The single-block calls take no part in chaining, so the object is keyed without an IV.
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
    // The seed is fixed for each path, 0xae5 for portable and 0xae6 for the AES instructions, so a
    // failing round comes back on the next run while the two paths see different data.
    std::mt19937_64 rng(0xae5 + GetParam());
    for (int round = 0; round < 3000; ++round) {
        const size_t klen = 16 + 8 * (rng() % 3);
        // The mode is drawn as a plain number from 0 to 2, so this line depends on the three
        // AES_MODE constants having those values.
        const int mode = static_cast<int>(rng() % 3);
        // The key is 16, 24 or 32 bytes and the text 0 to 129 blocks, at most 2064 bytes. At zero
        // blocks both loops below are skipped and empty buffers are compared.
        bytes key(klen), iv(16), pt(16 * (rng() % 130));
        for (auto *v : {&key, &iv, &pt})
            for (auto &b : *v)
                b = static_cast<uint8_t>(rng());
        const bytes want = openssl_crypt(true, mode, key, iv, pt);

        // Two objects are needed because one object keeps a single chain for both directions:
        // after encrypting, its chain would stand at the last ciphertext block instead of the IV.
        aes enc, dec;
        keyed(enc, key, iv.data());
        keyed(dec, key, iv.data());
        bytes ct(pt.size(), 0), back(pt.size(), 0);
        size_t at = 0;
        while (at < pt.size()) {
            // Takes 1 to 12 blocks, 16 to 192 bytes, or what is left. The remainder is itself a
            // multiple of 16, so the minimum is whole blocks too and no call is refused for its
            // length.
            const size_t n = std::min(pt.size() - at, 16 * (1 + rng() % 12));
            if (rng() % 2) {
                // For the in-place case the plaintext is first copied to its slot in the output,
                // which then serves as both source and target; pt stays intact for the final
                // comparison.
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
            // The generator has moved on, so decryption is cut at different points from
            // encryption. The result must not depend on where the calls were split.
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
    // Four blocks enciphered in one go. The cases below produce the same bytes in pieces, or use
    // single blocks of this as a known chain state.
    const bytes whole = openssl_crypt(true, AES_MODE_CBC, key, iv, pt);

    // two calls == one call
    aes a;
    keyed(a, key, iv.data());
    bytes out(64);
    ASSERT_TRUE(a.encrypt(pt.data(), out.data(), 32, AES_MODE_CBC));
    // Has to start from ciphertext bytes 16 to 31, left behind by the first call. Restarting from
    // the IV would make the second half differ from whole.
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
    // Bytes 16 to 31 of whole are the second ciphertext block, which is what CBC needs as the IV
    // to decrypt the third. The object can therefore begin in the middle of a message and recover
    // plaintext bytes 32 to 63.
    keyed(fresh, key, whole.data() + 16);
    bytes tail(32);
    ASSERT_TRUE(fresh.decrypt(whole.data() + 32, tail.data(), 32, AES_MODE_CBC));
    EXPECT_EQ(cv::hex(tail), cv::hex(bytes(pt.begin() + 32, pt.end())));

    // one chain for both directions: a decrypt after an encrypt starts from
    // the encrypt's last block
    aes c;
    keyed(c, key, iv.data());
    ASSERT_TRUE(c.encrypt(pt.data(), out.data(), 16, AES_MODE_CBC));
    // Decrypting the second block needs the first ciphertext block as chain, and only the encrypt
    // call above has put it there. With a separate chain per direction this would start from the
    // IV and give the wrong plaintext.
    ASSERT_TRUE(c.decrypt(whole.data() + 16, tail.data(), 16, AES_MODE_CBC));
    EXPECT_EQ(cv::hex(tail.data(), 16), cv::hex(pt.data() + 16, 16));

    // fixed_chain: every call starts from the IV
    aes d;
    keyed(d, key, iv.data());
    d.fixed_chain = true;
    // Both 16-byte halves hold the same plaintext, so equal ciphertext shows that both calls began
    // at the IV. On a running chain the second half would differ.
    bytes same(32, 0x5a), o1(32), o2(32);
    ASSERT_TRUE(d.encrypt(same.data(), o1.data(), 16, AES_MODE_CBC));
    ASSERT_TRUE(d.encrypt(same.data() + 16, o1.data() + 16, 16, AES_MODE_CBC));
    EXPECT_EQ(cv::hex(o1.data(), 16), cv::hex(o1.data() + 16, 16));
    // Within one call the chain still runs, even with fixed_chain. The second block was enciphered
    // from the IV but is decrypted here against the first ciphertext block, so only the first 16
    // bytes can be compared.
    ASSERT_TRUE(d.decrypt(o1.data(), o2.data(), 32, AES_MODE_CBC));
    EXPECT_EQ(cv::hex(o2.data(), 16), cv::hex(same.data(), 16));

    // a null key only sets a new IV and keeps the schedule
    aes e;
    // Starts with a different IV on purpose: the result can match whole only if the next call
    // replaces the IV and leaves the key schedule in place.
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
        // The ciphertext is checked before decrypting, because a round trip alone would also
        // succeed if both directions shared the same mistake.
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
    // The first three lengths are not whole blocks. The unkeyed rows use lengths that would
    // otherwise be accepted, so only the missing key can cause the refusal. Even an empty buffer
    // is refused without a key, while the keyed object at the end accepts one.
    const tcase cases[] = {{"15 bytes", true, 15},
                           {"17 bytes", true, 17},
                           {"47 bytes", true, 47},
                           {"unkeyed", false, 16},
                           {"unkeyed, empty", false, 0}};
    for (const auto &c : cases)
        for (int mode : {AES_MODE_ECB, AES_MODE_CBC, AES_MODE_CFB}) {
            aes a;
            if (c.key_it)
                keyed(a, key, iv.data());
            // 0xee differs from the 0x33 plaintext, so both a partial encryption and a plain copy
            // of the input would show up.
            bytes out(48, 0xee);
            EXPECT_FALSE(a.encrypt(pt.data(), out.data(), c.length, mode)) << c.what;
            EXPECT_FALSE(a.decrypt(pt.data(), out.data(), c.length, mode)) << c.what;
            EXPECT_EQ(out, bytes(48, 0xee)) << c.what;
            uint8_t blk[16];
            std::memset(blk, 0xee, 16);
            if (!c.key_it) {
                // No result is taken from the single-block call, so the unchanged pattern is the
                // sign that it did nothing.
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
    // The two calls separate the checks: first a 20-byte key with a valid block length, then a
    // valid key with a 20-byte block. The iv holds 16 bytes, so the second refusal must come
    // before a 20-byte IV is read.
    EXPECT_FALSE(fresh.set_key(other.data(), iv.data(), 20, 16));
    EXPECT_FALSE(fresh.is_keyed());
    EXPECT_FALSE(fresh.set_key(key.data(), iv.data(), 32, 20));
    EXPECT_FALSE(fresh.is_keyed());

    aes a;
    keyed(a, key, iv.data());
    // Makes each encrypt start from the IV, so before and after are equal as long as the state is
    // unchanged. On a running chain the second call would differ even with the same key and IV.
    a.fixed_chain = true;
    bytes before(16), after(16);
    const bytes pt(16, 4);
    ASSERT_TRUE(a.encrypt(pt.data(), before.data(), 16, AES_MODE_CBC));
    // Offers a new key and a new IV together. Since the key length is refused, the IV must not be
    // taken either, or the next encrypt would give other bytes.
    EXPECT_FALSE(a.set_key(other.data(), bytes(16, 0).data(), 20, 16));
    EXPECT_TRUE(a.is_keyed());
    ASSERT_TRUE(a.encrypt(pt.data(), after.data(), 16, AES_MODE_CBC));
    EXPECT_EQ(before, after); // old key and old IV still in force

    // A new block length without a key would pair the old schedule with the
    // wrong geometry: refused, the object goes on as it was.
    EXPECT_FALSE(a.set_key(nullptr, bytes(32, 0).data(), 32, 32));
    ASSERT_TRUE(a.encrypt(pt.data(), after.data(), 16, AES_MODE_CBC));
    EXPECT_EQ(before, after);
}

// Rijndael with every key and block length, against answers made once with an
// independent implementation (the rijndael-js package; CFB composed from its
// single-block ECB). Three blocks each, so the chaining is covered.
TEST_P(aesPath, rijndaelAllBlockLengths)
{
    // Lengths are in bytes and the strings are hex. The IV is one block long, so its size follows
    // block_length and not the 16 bytes of AES.
    struct vec {
        uint32_t key_length;
        int32_t block_length;
        const char *key, *iv, *pt, *ecb, *cbc, *cfb;
    };
    // Nine rows: key lengths 16, 24 and 32, each with block lengths 16, 24 and 32. Three blocks
    // make 48, 72 or 96 bytes of text.
    const vec table[] = {
        {16, 16, "dc04f579f8281a0b87eca53b9e9a39eb", "becf860740359cd9c0229875aadeec1b",
         "43af40938ad872d6cfccd268955ca0376cca70258e87ee3f87d81bea3d025bb4a4e97ae7d25ce58c8185a9eb6e64f25b",
         "f570589d0b64dfae783bb9d2cbd75d5903518c413c530ce930c787a67a03d2d8cb427b9480c671f35cccc553a796fbac",
         "0b5a2ab3a83c745f724869dc52a5ea17d332eb5cc9bd5a4137bd8d3c280c9af11f8f8fae1b177839402cc95bbe5cffc8",
         "2e6aa8378d71eeddd405d62e212993ce0b985e138ac6c8d1b178c9d48014179cc8c6a05eca4fcc3ae4af145fbdcf85a5"},
        {16, 24, "7823cc740005d0e50f12ffc02e786915", "5bd324623fb50993312203f4a6300bfe59112547acc2aaa7",
         "b70f55ba89a4d0c3037aee8951b0ec4392a20eb0822d6f6632861aad51bd66ef2445648f2304eaee64c094cf8deeee5efc4"
         "a6221336a8ce0cff07cac73b70bd3c91e1d47f67ec672",
         "56221bbe22f9b9dfc03178be5107892c72658d1065491a5e14b3bbaebe9d1ebc97f20ce965994c5f14b681f842ff44d6145"
         "692d94efdc8fe3a35ea80b713f4cf20146ef63ebe5fe3",
         "593995603a6ded633ac3738bf5adeef77d903fdf864da31d45391a6fe1c5958a7e8e6b620e0365df9452bcba3150fac740e"
         "19a28d675f808006afdb24a7607bad1761c98ec578cb4",
         "8002c9b75aa06eb289b3a78ce139c6264c21d746e0029de8cce7a03ec9e4b904e3c739037d00eb6eff65727dddacf100ca5"
         "d3d0797d27d1aa4a4081f64a3b3b55f40c56ef65e1efc"},
        {16, 32, "7ce99b3244c56744db3f877f950c6b2e",
         "b36d549175a213fce41c3166f4f4bd24dbd552c8ab9855419920a5f0856237fe",
         "e1435fc14690d8c8bb4f40795edb463e0873355eeedcbce55324364f03b105eae65d48fbd280fabe97f4dad0dd0428b3472"
         "796e3ea550730c1e30c81524f08cdae7bc4d9ca6740a53a4eb98e1388df10067952a2cbf5ba19a589687b036c28f0",
         "120ef0a10d6e3ee5e44957e56d4297552a14a16ba68b1e2cb62f7e9ebaaca4b4b1564fef26d35aed7100edc4bc564f4a29b"
         "e40d4dc70f070c73b01ba85f700ce3f7727f17e9f2651414964ce2c32e187c23677fdb8e5f6fbce5c9cc9df75fa89",
         "216ba0a428cd5f01750be31922a1020ff7644e46aa43ceef3f5ff297aae4a99bfe60e0ff1d24963c7d03afb6ce1e32c0fe2"
         "8b03943345c758b4f8709d5491ceee2bf9d38946aebe4d70b22218ed5f3aadb927cc3845719a8a3e3c2805a69aa73",
         "c1de3dc0adac2277d6f445cc762b4a297e77d8d2bbf77a50c44d7e42edd75121a6fe593afb1046472cde75e3a04cf84ac67"
         "078a6f42762543600b857ef3c33e2ffd0e7f3a96f34acf1104179628328c558f0115cbaabeefeea3499631a8ddfd7"},
        {24, 16, "4aa117a6e4ff602c9ca3d86fa137c5514ff7f64369ad67e2", "96c58c237d6dc33c84491669f344dc32",
         "edaab0617e3ff5b2bba289102383fef523a7e2bd2e77c8f204330be9eb3a3d1078b1ecf59fcc9ece860d0380e1656252",
         "79831680de1c3b5d6e3d11b822a1d5f445f77e96bad3dcbc085aa5b6e4ae39e8608e4736b642c9b79fb18b38ea9ddd6b",
         "1fc89c6e5ece13dddcb4dab9a8e6bb83776bec045751c51a28004e52d093ab5195f8b53ba712c47f65e23c6409d39c5c",
         "50e4d5245ded63b58f6befb65742b8752199964e477c68d4ae6dd5ab1444821746009e9e0d12af8e87a8c766aa2eac79"},
        {24, 24, "4b8770571ef9a91a3e4ebc1c31795b4d27ec353064de2aae",
         "34b7452a7ce76435ef6dc3777df96072f1f2de5368bb889c",
         "c9b8c335b503d07a5c9980e258356a31bf383bf86d04330b56b19055974cf44d0071d902bd578e3f70c0404a39907a19deb"
         "8ce21d755fb0a4d073490c8ba0567feea72120e04e034",
         "81f1633dd1e82a699de75b341d792a2ed51a75da42e299a5391ae780f09a53ad3ef4d36775372b7aea695422273d55b4019"
         "48c950e3e9b9f490465312deac98170f976cc04ac8888",
         "6fed848535adddffa9d968f7be6d033c5449453f562f0f6e6469aab58867c4e74219e5043abcce43145cbf11f7e9447dc35"
         "02cf1856f3b83f20559d6120db02edbfa503b7bd7e4c2",
         "be3afd3bebeb07d0cac78bec4365b91e605ab00faa8f7241cd2b964e4c65de2c64303ca85d28b8d7045fca502d051e47e6d"
         "9b11b62d3fd0c321dc4826ba6d91e84512b53ff99ea34"},
        {24, 32, "c84df5395f9221450ca3fdbbbedd512823b3cf55a7f3c58d",
         "47743dcebde9d7961c259afaf5723571b6c3a38b2196c89297a65f89cfd08277",
         "11dc70457b4e78c61d2ba33d2e53d7650308b6ef9383405f6a5a91539fefe324e74859fb5931229fdfdb5904ab9ab9feeb0"
         "1f615dfaed63e8ab42d1381eec0d4feb82b9594c8f84751c8521176702606dcc5a382a65f1cd7d9d6eeae315387d7",
         "98873c446a88c8bfbd16b0042256e8a886ae574cca4684ebbb568322f49d13c8193937988b4d748ec1cccca4fd74df0b869"
         "ab2a3d4ec4b9144dbd9e76066aa47a79a48a9538a6e3d6dc102656702edbccc74b87be99dad0902a0c25e4ae3e133",
         "dd21befe1f5935befd13b339115a8b76960548e7a50c8dca3225f6a70b513bfaba9fda04f18804ec5936af537241e00e2a5"
         "b7f36052bc0deeba1d497f42ce534caea929de2e556ef5efcf6f018487a63b8c3c8eccf57aab97fba7854d670b560",
         "9a423d718e51a87ea1138b34f99bccac70865255611e24a5de60dc285e6034338548012a3bb7a82864cf5eb9a6b0ab23ab3"
         "dd8840c83b6669eaac6c46dc15e89981f2ce44483e451e3c5d3f5fc15f22165a331ac354126a8069193149db72897"},
        {32, 16, "74711b7341b20215e36b53274a2c163a08f2e738519cc4ed085fab7a79af3346",
         "5af0c6961a32c7e2a34e36b2614bcf8a",
         "7c8e9109e7b2b8a7ea74b82ecbc04f2f02b218513feec9f89c8104b54c4e6623718ece657aee9e168d5fd6602258fba8",
         "2d2216f6eaf3e404e17151856df16a2b8eb015d7cf38c427928a2af2f781247946d4f94d56adfff2cc1a446ad84ce624",
         "682d154212cd49626e913b975565cd7979c1ce7b76f6f7635ab7500aa10af73e7389c2f712d81191a3efa5b1c9e6e50e",
         "44fec7e971f7d6fb2bed9d58ddc7a42bc4f3fb8b7cf91a7b28b154e696656ad99aa6f85f7ed6293ec442332b96e0b2c1"},
        {32, 24, "25d1e9300993312203cd592a1284c39335bbf6acf7eb2f278d9214eec3f62fd3",
         "2f1e3cbc68317db3dcfea0f5587ba4d7b01cd4ca12eff383",
         "9187452bad82d684d3fc2208c69f6c07e08cda05b19f611cbea6d6acecdcaa850cb793d778991a39abc14ae8fbb2724bd61"
         "e7af640db8e150e2ca7e880e5167807d1bab2a46af209",
         "c5c922be12696aed8759703704b01b6abc711dfc935c7db53127463a0b0d2dbb9b7e256c7b23eaad445709e2ac75c8d106e"
         "733a9fee6e5dc08870129f96d4bc7dd0d0dfee7f09aef",
         "13ff2e8b2fdc0122a3cf8ab04d5547646dfb49cc3d4ef1a3c6fd5249e4bba110d815ddd40e00ae0a1f55d15fa74a3d52af8"
         "ca0c70355bdfdff7b86c60f123d734412f008163f844b",
         "8566bb44e7b7632c172c26c8cc10a0b95c92b2d4735bae5b69b55d89eebf6fb2ce168ea34e771daf041998374ed33feb613"
         "0ee529f86124fe85952daf33c4f4420637c7bbbcf6826"},
        {32, 32, "4f48fa583ebb73c485146db0c96abdf87f36c2d62a7de1a18988e447379ed687",
         "6f5d1c3d594fb7a5d3aa3cbe5c0402f339cd193888f179481838ed2e8ba60c59",
         "bb2d87cc957cb1f559db3dd9cc0220f2f08926b40d70b0a4d87a8d5817e8fe119e0d0c3d3783c76fa84bfde5c2c2a12c801"
         "50b9e1ca975abd1bec7d0ea4e4479fbe65ea8bb96a91cb92ddc828fa0a08e87ee3f87d8affd990c2944c60ebdfc6d",
         "1b69e6fe5c3ed030dddd1682c99c9d2da4dea091b8440d4871ce76371fdcbd42d2b3967e71bb20bfd2970bc7a5bfd763ff2"
         "f569e17833740aaf907a2c303eb49282dd4b93eb59acc2e7c29ad9defbdcd8b5bfe42500b917491ec186023aaab0f",
         "014cbafb203e2452fc81408e9a3a8b275d69acb329fc671e7e60fdd646d1f8052c4c87c15d0bf7b0cf8e51374d505b52d43"
         "4ed0e35b8b75713582f99ab060dc1bc71721e2950277aa4b30841e5402b5b81b74fcfc6e0f2dccbc4cd81df6f1c50",
         "25d4f01fb2c7975a4b7c92565c8e284df78e58ad4948ac4d6a919f254c0f437869346eb26fd225686ee99936e1e08cbdf89"
         "589a1ea2ff3f23feb994230c4c2a479082fa9ea088d0c0d8b4579d7105050a16bff85374b36c1f4495a0f5dd3079f"},

    };
    for (const auto &v : table) {
        const bytes key = cv::unhex(v.key), iv = cv::unhex(v.iv), pt = cv::unhex(v.pt);
        const struct {
            int mode;
            const char *ct;
        } modes[] = {{AES_MODE_ECB, v.ecb}, {AES_MODE_CBC, v.cbc}, {AES_MODE_CFB, v.cfb}};
        for (const auto &m : modes) {
            aes a;
            // Calls set_key directly because keyed fixes the block length at 16. Which code path
            // was taken is not checked here.
            ASSERT_TRUE(a.set_key(key.data(), iv.data(), v.key_length, v.block_length));
            bytes out(pt.size());
            ASSERT_TRUE(a.encrypt(pt.data(), out.data(), out.size(), m.mode));
            EXPECT_EQ(cv::hex(out), m.ct) << v.key_length << "/" << v.block_length << " mode " << m.mode;
            // The encrypting object's chain has moved past the IV in CBC and CFB, so decryption
            // starts from a newly keyed object. It works in place, which tests overlapping source
            // and target for the wide blocks too.
            aes b;
            ASSERT_TRUE(b.set_key(key.data(), iv.data(), v.key_length, v.block_length));
            ASSERT_TRUE(b.decrypt(out.data(), out.data(), out.size(), m.mode));
            EXPECT_EQ(cv::hex(out), cv::hex(pt))
                << v.key_length << "/" << v.block_length << " mode " << m.mode;
            // a length that is whole 16-byte blocks but not whole wide blocks
            if (v.block_length != 16) {
                bytes untouched(pt.size(), 0xee);
                EXPECT_FALSE(a.encrypt(pt.data(), untouched.data(), 16, m.mode));
                EXPECT_EQ(untouched, bytes(pt.size(), 0xee));
            }
        }
    }
}

// With fixed_chain set a keyed object is only read, so the tunnel's send and
// receive threads may share one per key (the thread-sanitizer run checks it).
TEST_P(aesPath, fixedChainObjectSharedByThreads)
{
    const bytes key(32, 0x21), iv(16, 0x12);
    aes shared;
    keyed(shared, key, iv.data());
    shared.fixed_chain = true;
    bytes pt(1408);
    for (size_t i = 0; i < pt.size(); ++i)
        pt[i] = static_cast<uint8_t>(i);
    // Computed before any thread starts; the threads only read it, along with pt and the shared
    // object.
    const bytes want = openssl_crypt(true, AES_MODE_CBC, key, iv, pt);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // Four threads make 200 calls each. The counter t is captured by value because the loop goes
    // on changing it while earlier threads run; everything else is captured by reference and must
    // outlive the join below.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            bytes buf(pt.size());
            for (int i = 0; i < 200; ++i) {
                // Even sums encrypt and odd ones decrypt. Thread 0 starts with an encrypt and
                // thread 1 with a decrypt, so both directions can be in use on the shared object
                // at once.
                if ((t + i) % 2 == 0) {
                    if (!shared.encrypt(pt.data(), buf.data(), buf.size(), AES_MODE_CBC) || buf != want)
                        ++bad;
                } else {
                    if (!shared.decrypt(want.data(), buf.data(), buf.size(), AES_MODE_CBC) || buf != pt)
                        ++bad;
                }
            }
        });
    // Joining comes before the count is read, and before the objects the threads refer to go out
    // of scope.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

// Several buffers under one fixed-chain key run side by side (on the AES
// instructions 1 to 8 chains interleaved, in 128-bit or 512-bit registers);
// each must come out as OpenSSL enciphers it alone, whatever the lane count,
// the mix of lengths (a lane that ends early, an empty one) or the key size.
TEST_P(aesPath, cbcManyGivesEachBufferItsOwnChain)
{
    std::mt19937 rng(63);
    struct width {
        const char *name;
        bool narrow;
    };
    // The 512-bit round is added only when the test is on the AES instructions and the processor
    // has the wide ones. On the portable path the 128-bit entry is just the label of the single
    // round.
    std::vector<width> widths = {{"128-bit", true}};
    if (GetParam() && cpu_features::has_vaes_hw())
        widths.push_back({"512-bit", false});
    for (const width &w : widths) {
        cpu_features::choose_wide(!w.narrow);
        for (size_t key_length : {size_t(16), size_t(32)}) {
            bytes key(key_length), iv(16);
            for (auto &b : key)
                b = static_cast<uint8_t>(rng());
            for (auto &b : iv)
                b = static_cast<uint8_t>(rng());
            aes a;
            keyed(a, key, iv.data());
            a.fixed_chain = true;
            // Covers each count from 1 to 8, then counts that do not fit in one group of eight: 9
            // is 8 + 1 and 17 is 8 + 8 + 1, which leave a single buffer over.
            for (size_t lanes : {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 16, 17}) {
                for (bool equal : {true, false}) {
                    std::vector<bytes> plain(lanes), buf(lanes);
                    std::vector<uint8_t *> ptrs(lanes);
                    std::vector<uint32_t> lengths(lanes);
                    for (size_t l = 0; l < lanes; ++l) {
                        // Unequal: 0 to 88 blocks, one lane empty.
                        const size_t blocks = equal ? 88 : (l == 2 ? 0 : 1 + (rng() % 88));
                        plain[l].resize(16 * blocks);
                        for (auto &b : plain[l])
                            b = static_cast<uint8_t>(rng());
                        // Encryption is in place, so plain keeps the input for OpenSSL. The
                        // pointer is taken after this copy, since assigning to the vector may move
                        // its storage.
                        buf[l] = plain[l];
                        ptrs[l] = buf[l].data();
                        lengths[l] = static_cast<uint32_t>(buf[l].size());
                    }
                    ASSERT_TRUE(a.encrypt_cbc_many(ptrs.data(), lengths.data(), lanes));
                    for (size_t l = 0; l < lanes; ++l)
                        EXPECT_EQ(buf[l], plain[l].empty()
                                              ? plain[l]
                                              : openssl_crypt(true, AES_MODE_CBC, key, iv, plain[l]))
                            << w.name << " key " << key_length << " lanes " << lanes << " lane " << l
                            << (equal ? " equal" : " mixed");
                }
            }
        }
    }
    // The width choice is not tied to an object and would outlast this test, so it is switched
    // back off for whatever runs next.
    cpu_features::choose_wide(false);
}

// Without a fixed chain the buffers follow each other on the running chain,
// as the same encrypt calls one by one would; a length that is not whole
// blocks refuses the call and changes none of them.
TEST_P(aesPath, cbcManyRunningChainAndRefusal)
{
    const bytes key(32, 0x5A), iv(16, 0xA5);
    bytes one(64, 0x11), two(32, 0x22), three(20, 0x33);
    aes serial;
    keyed(serial, key, iv.data());
    bytes want_one = one, want_two = two;
    ASSERT_TRUE(serial.encrypt(want_one.data(), want_one.data(), want_one.size(), AES_MODE_CBC));
    // Continues from the last ciphertext block of the first buffer. The order of the pointers in
    // the combined call below must match the order of these two calls.
    ASSERT_TRUE(serial.encrypt(want_two.data(), want_two.data(), want_two.size(), AES_MODE_CBC));

    aes running;
    keyed(running, key, iv.data());
    uint8_t *ptrs[] = {one.data(), two.data()};
    uint32_t lengths[] = {64, 32};
    ASSERT_TRUE(running.encrypt_cbc_many(ptrs, lengths, 2));
    EXPECT_EQ(one, want_one);
    EXPECT_EQ(two, want_two);

    aes fixed;
    keyed(fixed, key, iv.data());
    fixed.fixed_chain = true;
    const bytes before_two = two, before_three = three;
    // The valid 32-byte buffer comes before the 20-byte one on purpose. Checking lengths while
    // enciphering would already have changed the first, so every length has to be checked before
    // anything is written.
    uint8_t *bad[] = {two.data(), three.data()};
    uint32_t bad_lengths[] = {32, 20};
    EXPECT_FALSE(fixed.encrypt_cbc_many(bad, bad_lengths, 2));
    EXPECT_EQ(two, before_two);
    EXPECT_EQ(three, before_three);
}

// The parameter is what GetParam returns: false for portable code, true for the AES instructions.
// keyed compares it directly with uses_hw.
INSTANTIATE_TEST_SUITE_P(paths, aesPath, ::testing::Values(false, true), cpu_path_name);
