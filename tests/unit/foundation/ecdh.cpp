// ECDH on P-224: NIST key-pair, key-agreement and public-key-validation
// answers, agreement with OpenSSL in both directions, point checks and the
// random-source rules.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cryptoVectors.h"
#include "foundation/ecdh.h"

namespace cv = crypto_vectors;

namespace {

using bytes = std::vector<uint8_t>;

// Hex of a field element or scalar, left-padded to 28 bytes; empty when the
// value does not fit (the out-of-range validation cases).
bytes fixed28(std::string h)
{
    // 28 bytes are 56 hex digits. Anything longer is refused even if its leading digits are zero.
    if (h.size() > 56)
        return {};
    h.insert(0, 56 - h.size(), '0');
    return cv::unhex(h);
}

// Joins x and y into the 56-byte form that the uECC calls take, without a prefix byte. An empty
// result means that one of the two did not fit.
bytes point(const std::string &x, const std::string &y)
{
    bytes px = fixed28(x), py = fixed28(y);
    if (px.empty() || py.empty())
        return {};
    px.insert(px.end(), py.begin(), py.end());
    return px;
}

// A random source that hands out a given scalar: the key is drawn as native
// (little-endian) words, so the bytes go in reverse.
bytes g_scalar;
// Counts the draws of both test sources. A test sets it to 0 before the call whose draws it wants
// to count.
int g_rng_calls = 0;
int scalar_rng(uint8_t *dest, unsigned size)
{
    ++g_rng_calls;
    // A request for any other length fails, so the copy below cannot run past dest. g_scalar must
    // therefore hold a full 28 bytes before a key is made.
    if (size != g_scalar.size())
        return 0;
    std::reverse_copy(g_scalar.begin(), g_scalar.end(), dest);
    return 1;
}
int failing_rng(uint8_t *, unsigned)
{
    ++g_rng_calls;
    return 0;
}

// The random source is global to the process. The destructor restores the default even when an
// ASSERT leaves the test early, so that no later test draws fixed or failing numbers.
struct rngGuard {
    ~rngGuard() { uECC_set_rng(&uECC_default_rng); }
};

// ---- OpenSSL side ----

EVP_PKEY *openssl_keygen()
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_group_name(ctx, "secp224r1");
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

bytes openssl_public(EVP_PKEY *key)
{
    // OpenSSL gives the uncompressed point, which is the byte 0x04 followed by 28 bytes of x and
    // 28 of y. The return below drops the prefix to get the 56-byte form.
    uint8_t buf[57];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &n);
    EXPECT_EQ(n, 57u);
    return bytes(buf + 1, buf + 57);
}

// Puts the 0x04 prefix back and imports the point. The result stays null if OpenSSL refuses it,
// and otherwise the caller must free it.
EVP_PKEY *openssl_from_public(const bytes &xy)
{
    bytes oct = {0x04};
    oct.insert(oct.end(), xy.begin(), xy.end());
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // The builder only keeps a pointer to the octets, so oct must live until
    // OSSL_PARAM_BLD_to_param has copied them.
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp224r1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, oct.data(), oct.size());
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

bytes openssl_private(EVP_PKEY *key)
{
    // Starting from null makes OpenSSL allocate the number, so it has to be freed here.
    BIGNUM *d = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    bytes out(28);
    // The padded form keeps leading zero bytes; without it a small key would come out shorter and
    // shifted.
    BN_bn2binpad(d, out.data(), 28);
    BN_clear_free(d);
    return out;
}

// The secret is the x coordinate of the shared point, in 28 bytes, which is also what
// uECC_shared_secret writes.
bytes openssl_derive(EVP_PKEY *own, EVP_PKEY *peer)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(own, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    bytes out(28);
    size_t n = out.size();
    EXPECT_EQ(1, EVP_PKEY_derive(ctx, out.data(), &n));
    EXPECT_EQ(n, 28u);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

} // namespace

TEST(ecdh, nistKeyPairs)
{
    rngGuard guard;
    uECC_set_rng(&scalar_rng);
    size_t checked = 0;
    // The file covers other curves too, so only records under the P-224 heading that carry a
    // private key d are used.
    for (const auto &r : cv::load("asymmetric/ECDSA/FIPS_186-3/KeyPair.rsp")) {
        if (r.sections.empty() || r.sections.front() != "P-224" || !r.has("d"))
            continue;
        g_scalar = fixed28(r.at("d"));
        uint8_t pub[56], priv[28];
        // The key is drawn through scalar_rng, so the private key must come out as d itself and
        // the public key as the listed point.
        ASSERT_EQ(uECC_make_key(pub, priv), 1);
        EXPECT_EQ(cv::hex(priv, 28), cv::hex(g_scalar));
        EXPECT_EQ(cv::hex(pub, 56), cv::hex(point(r.at("Qx"), r.at("Qy"))));
        EXPECT_EQ(uECC_valid_public_key(pub), 1);
        ++checked;
    }
    // An exact count shows that the filter above has neither missed records nor let others in.
    EXPECT_EQ(checked, 10u);
}

TEST(ecdh, nistKeyAgreement)
{
    size_t pass = 0, fail = 0;
    for (const char *file : {"asymmetric/ECDH/KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_init.fax",
                             "asymmetric/ECDH/KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_resp.fax"}) {
        for (const auto &r : cv::load(file)) {
            if (r.section != "EB - SHA224" || !r.has("Z"))
                continue;
            const bytes peer = point(r.at("QsCAVSx"), r.at("QsCAVSy"));
            const bytes own = fixed28(r.at("dsIUT"));
            const std::string result = r.at("Result");
            uint8_t z[28];
            const int rc = uECC_shared_secret(peer.data(), own.data(), z);
            // The result text decides what is expected. A pass must give the listed Z, while the
            // reasons numbered 1 and 2 mean a peer key that has to fail validation.
            if (result[0] == 'P') {
                EXPECT_EQ(rc, 1) << file << " COUNT " << r.at("COUNT");
                EXPECT_EQ(cv::hex(z, 28), r.at("Z")) << file << " COUNT " << r.at("COUNT");
                ++pass;
            } else if (result.find("(1 ") != std::string::npos || result.find("(2 ") != std::string::npos) {
                EXPECT_EQ(uECC_valid_public_key(peer.data()), 0) << file << " COUNT " << r.at("COUNT");
                EXPECT_EQ(rc, 0);
                // A refused agreement leaves zeros in the output, so a caller that overlooks the
                // return value does not go on with stale bytes.
                EXPECT_EQ(cv::hex(z, 28), std::string(56, '0'));
                ++fail;
            } else {
                // the listed Z or key was altered: ours must not match it
                EXPECT_NE(cv::hex(z, 28), r.at("Z")) << file << " COUNT " << r.at("COUNT");
                ++fail;
            }
        }
    }
    // Both floors are needed: if the filter matched nothing, every comparison above would be
    // skipped and the test would still pass.
    EXPECT_GE(pass, 30u);
    EXPECT_GE(fail, 20u);
}

TEST(ecdh, nistPublicKeyValidation)
{
    size_t checked = 0;
    for (const auto &r : cv::load("asymmetric/ECDSA/FIPS_186-3/PKV.rsp")) {
        if (r.section != "P-224" || !r.has("Qx"))
            continue;
        const bytes q = point(r.at("Qx"), r.at("Qy"));
        const bool valid = r.at("Result")[0] == 'P';
        if (q.empty()) { // wider than 28 bytes: cannot even be given to us
            EXPECT_FALSE(valid);
            continue;
        }
        EXPECT_EQ(uECC_valid_public_key(q.data()), valid ? 1 : 0) << r.at("Qx");
        // Only keys that were really handed to the check are counted; the ones too wide for 28
        // bytes have left the loop before this.
        ++checked;
    }
    EXPECT_GE(checked, 8u);
}

TEST(ecdh, pointChecks)
{
    // gx and gy are the base point G of P-224 and p is its field prime, all in big-endian order.
    const bytes gx = cv::unhex("b70e0cbd6bb4bf7f321390b94a03c1d356c211223432"
                               "80d6115c1d21");
    const bytes gy = cv::unhex("bd376388b5f723fb4c22dfe6cd4375a05a07476444d5"
                               "819985007e34");
    const bytes p = cv::unhex("ffffffffffffffffffffffffffffffff000000000000000000000001");
    auto cat = [](bytes a, const bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    bytes gbad = cat(gx, gy);
    // Flipping the lowest bit of y keeps it in the field but moves the point off the curve.
    gbad[55] ^= 1;
    bytes gplus = cat(gx, gy); // x + p: same residue, out of range
    {
        unsigned carry = 0;
        // Adds p byte by byte from the last, least significant one: the first step is 0x21 + 0x01
        // = 0x22 with no carry. The carry out of byte 0 is dropped, so the sum wraps at 28 bytes.
        for (int i = 27; i >= 0; --i) {
            const unsigned s = gplus[i] + p[i] + carry;
            gplus[i] = uint8_t(s);
            carry = s >> 8;
        }
    }
    struct tcase {
        const char *what;
        bytes key;
        int valid;
    };
    const tcase cases[] = {
        {"G", cat(gx, gy), 1},
        {"zero point", bytes(56, 0), 0},
        {"G with y changed", gbad, 0},
        {"x = p", cat(p, gy), 0},
        {"y = p", cat(gx, p), 0},
        {"all ones", bytes(56, 0xff), 0},
        {"x of G plus p (wrapped)", gplus, 0},
    };
    // The private key is a proper one, so each refusal in the loop is due to the public key.
    uint8_t pub[56], priv[28];
    ASSERT_EQ(uECC_make_key(pub, priv), 1);
    for (const auto &c : cases) {
        EXPECT_EQ(uECC_valid_public_key(c.key.data()), c.valid) << c.what;
        uint8_t z[28];
        // The 0xaa filling makes sure that zeros found after a refusal were written by the call.
        std::memset(z, 0xaa, sizeof z);
        EXPECT_EQ(uECC_shared_secret(c.key.data(), priv, z), c.valid) << c.what;
        if (!c.valid) {
            EXPECT_EQ(cv::hex(z, 28), std::string(56, '0')) << c.what;
        }
    }

    // Random x/y pairs (points of other curves, as an invalid-curve attack
    // would send) are refused before use.
    std::mt19937_64 rng(224);
    // A random pair fulfils the curve equation with a chance of about 1 in 2^224, so all 200 must
    // be refused. The fixed seed gives the same pairs on each run.
    for (int i = 0; i < 200; ++i) {
        bytes k(56);
        for (auto &b : k)
            b = uint8_t(rng());
        uint8_t z[28];
        EXPECT_EQ(uECC_shared_secret(k.data(), priv, z), 0);
    }

    // Private keys outside 1 .. n-1 are refused.
    const bytes n = cv::unhex("ffffffffffffffffffffffffffff16a2e0b8f03e13dd29455c5c2a3d");
    uint8_t z[28];
    // The two values tested are the ones just outside the range at either end, 0 and n, each with
    // G as a good public key.
    EXPECT_EQ(uECC_shared_secret(cat(gx, gy).data(), bytes(28, 0).data(), z), 0);
    EXPECT_EQ(uECC_shared_secret(cat(gx, gy).data(), n.data(), z), 0);
    // 2 x G computed both ways
    bytes two(28, 0);
    two[27] = 2;
    rngGuard guard;
    g_scalar = two;
    uECC_set_rng(&scalar_rng);
    uint8_t pub2[56], priv2[28];
    ASSERT_EQ(uECC_make_key(pub2, priv2), 1);
    // The secret for G and the private key 2 is the x of 2G, and the public key made from the
    // scalar 2 is 2G as well, so its first 28 bytes must agree.
    ASSERT_EQ(uECC_shared_secret(cat(gx, gy).data(), two.data(), z), 1);
    EXPECT_EQ(cv::hex(z, 28), cv::hex(pub2, 28));
}

TEST(ecdh, readPublicKeyFromWire)
{
    uint8_t pub[56], priv[28];
    ASSERT_EQ(uECC_make_key(pub, priv), 1);
    // All 57 bytes start as 0x04, but the copy replaces all except the first, which stays as the
    // prefix.
    bytes wire(57, 0x04);
    std::memcpy(wire.data() + 1, pub, 56);
    struct tcase {
        const char *what;
        bytes data;
        int ok;
    };
    bytes bad_prefix = wire;
    bad_prefix[0] = 0x02;
    bytes off_curve = wire;
    // y starts at byte 29 of the wire form, so this changes one bit in its second byte and leaves
    // x as it was.
    off_curve[30] ^= 0x40;
    const tcase cases[] = {
        {"57 bytes with 0x04", wire, 1},
        {"56 bytes", bytes(pub, pub + 56), 1},
        {"compressed prefix", bad_prefix, 0},
        {"off the curve", off_curve, 0},
        {"short", bytes(wire.begin(), wire.begin() + 40), 0},
        {"long",
         [&] {
             bytes b = wire;
             b.push_back(0);
             return b;
         }(),
         0},
        {"empty", {}, 0},
    };
    for (const auto &c : cases) {
        uint8_t out[56];
        // With the 0x5a filling in place, the comparison after a refusal shows that the output was
        // not touched.
        std::memset(out, 0x5a, sizeof out);
        EXPECT_EQ(uECC_read_public_key(c.data.data(), c.data.size(), out), c.ok) << c.what;
        if (c.ok)
            EXPECT_EQ(cv::hex(out, 56), cv::hex(pub, 56)) << c.what;
        else
            EXPECT_EQ(cv::hex(out, 56), cv::hex(bytes(56, 0x5a))) << c.what;
    }
}

// Random key pairs: our secret equals OpenSSL's derive in both directions.
TEST(ecdh, agreesWithOpenssl)
{
    // About one secret in 256 starts with a zero byte, so a thousand rounds should also meet a few
    // where lost padding would show.
    for (int i = 0; i < 1000; ++i) {
        uint8_t pub[56], priv[28];
        ASSERT_EQ(uECC_make_key(pub, priv), 1);
        ASSERT_EQ(uECC_valid_public_key(pub), 1);
        EVP_PKEY *theirs = openssl_keygen();
        ASSERT_NE(theirs, nullptr);
        const bytes their_pub = openssl_public(theirs);

        uint8_t ours[28];
        ASSERT_EQ(uECC_shared_secret(their_pub.data(), priv, ours), 1);
        EVP_PKEY *our_pub = openssl_from_public(bytes(pub, pub + 56));
        ASSERT_NE(our_pub, nullptr) << "OpenSSL refuses our public key";
        // OpenSSL derives from its own private key and our public key, while the call above used
        // the opposite halves. Both must reach the same point.
        const bytes want = openssl_derive(theirs, our_pub);
        ASSERT_EQ(cv::hex(ours, 28), cv::hex(want)) << i;

        // and their private key with our code against our public key
        const bytes their_priv = openssl_private(theirs);
        uint8_t back[28];
        // This time our code computes the same product as OpenSSL did, from the same private key,
        // so a difference would lie in the arithmetic and not in the key pair.
        ASSERT_EQ(uECC_shared_secret(pub, their_priv.data(), back), 1);
        ASSERT_EQ(cv::hex(back, 28), cv::hex(want)) << i;
        EVP_PKEY_free(our_pub);
        EVP_PKEY_free(theirs);
    }
}

TEST(ecdh, randomSourceRules)
{
    rngGuard guard;
    uint8_t pub[56], priv[28];

    // a source that always fails: no key after 64 draws
    uECC_set_rng(&failing_rng);
    g_rng_calls = 0;
    EXPECT_EQ(uECC_make_key(pub, priv), 0);
    // The limit on draws is what lets uECC_make_key return 0 at all when the source never
    // delivers.
    EXPECT_EQ(g_rng_calls, 64);

    // ...but key agreement still works (Z = 1)
    uECC_set_rng(&uECC_default_rng);
    // The default source has to be back before this, as making the two key pairs needs random
    // numbers. Only the second agreement then runs with the failing one.
    uint8_t pa[56], ka[28], pb[56], kb[28], s1[28], s2[28];
    ASSERT_EQ(uECC_make_key(pa, ka), 1);
    ASSERT_EQ(uECC_make_key(pb, kb), 1);
    ASSERT_EQ(uECC_shared_secret(pb, ka, s1), 1);
    uECC_set_rng(&failing_rng);
    ASSERT_EQ(uECC_shared_secret(pa, kb, s2), 1);
    EXPECT_EQ(cv::hex(s1, 28), cv::hex(s2, 28));

    // a scalar of n or above, or 0, is discarded, not reduced; so are 1, n - 2
    // and n - 1 (below)
    const bytes n = cv::unhex("ffffffffffffffffffffffffffff16a2e0b8f03e13dd29455c5c2a3d");
    bytes one(28, 0), nm1 = n, nm2 = n;
    one[27] = 1;
    // The last byte of n is 0x3d, so taking off 1, 2 or 3 gives 0x3c, 0x3b and 0x3a without a
    // borrow from the byte before.
    nm1[27] -= 1;
    nm2[27] -= 2;
    for (const bytes &k : {n, bytes(28, 0xff), bytes(28, 0), one, nm1, nm2}) {
        uECC_set_rng(&scalar_rng);
        g_scalar = k;
        g_rng_calls = 0;
        EXPECT_EQ(uECC_make_key(pub, priv), 0);
        // scalar_rng hands out the same value at every draw, so a refused scalar uses up all 64
        // tries. A scalar that was reduced or accepted would have ended the loop sooner and
        // returned 1.
        EXPECT_EQ(g_rng_calls, 64);
    }
    // The fixed-length ladder cannot pass through the point at infinity, so
    // the three scalars 1, n - 2 and n - 1 come out as infinity and are
    // discarded like an out-of-range draw; n - 3 is a key like any other, and
    // n - 3 = -3 gives the mirror image of 3G.
    bytes three(28, 0);
    three[27] = 3;
    // scalar_rng is still installed from the loop above, so setting g_scalar is enough to choose
    // the next key.
    g_scalar = three;
    uint8_t pub3[56];
    ASSERT_EQ(uECC_make_key(pub3, priv), 1);
    bytes nm3 = n;
    nm3[27] -= 3;
    g_scalar = nm3;
    ASSERT_EQ(uECC_make_key(pub, priv), 1);
    EXPECT_EQ(cv::hex(priv, 28), cv::hex(nm3));
    EXPECT_EQ(cv::hex(pub, 28), cv::hex(pub3, 28)); // same x, y mirrored
    // The mirrored point has p - y in place of y. As p is odd the two can never be equal, so the
    // second halves must differ.
    EXPECT_NE(cv::hex(pub + 28, 28), cv::hex(pub3 + 28, 28));
    EXPECT_EQ(uECC_valid_public_key(pub), 1);

    // the default source fills what it is asked for
    uint8_t buf[1000] = {};
    EXPECT_EQ(uECC_default_rng(buf, sizeof buf), 1);
    // A thousand random bytes are all zero with a chance of 1 in 2^8000, so this fails only if the
    // buffer was left as it was initialized.
    EXPECT_NE(std::count(buf, buf + sizeof buf, 0), static_cast<long>(sizeof buf));
}
