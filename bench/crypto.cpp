// Per-packet cipher and digest speed, ours beside OpenSSL EVP on the same
// buffers. Prints figures; asserts nothing. The last number of each row is
// ours / OpenSSL.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/aes.h"
#include "foundation/cpuFeatures.h"
#include "foundation/digests.h"
#include "foundation/ecdh.h"
#include "foundation/rc4.h"

namespace {

// Times pairs of callables that do the same job, one through this project's primitives and one
// through OpenSSL, and prints a row per pair. main prepares keys, buffers and contexts outside the
// timed part and passes two lambdas to row_bytes or row_ops, which call rate for each in turn. The
// lambdas capture main's locals by reference, which is sound because each row finishes before it
// returns. Global switches in cpu_features pick our code path, so a section that changes them must
// restore them. Storing an output byte in this volatile stops the compiler from dropping the timed
// work as unused.
volatile uint8_t g_sink;

// Calls per second of fn, best of three runs of about 0.15 s each.
double rate(const std::function<void()> &fn)
{
    using clk = std::chrono::steady_clock;
    // Calls per clock reading: with enough of them in a batch, the cost of reading the clock
    // vanishes from the figure.
    long batch = 1;
    for (;;) { // find a batch of about 10 ms
        const auto t0 = clk::now();
        for (long i = 0; i < batch; ++i)
            fn();
        const double s = std::chrono::duration<double>(clk::now() - t0).count();
        // For a call of 1 us, 8192 calls take 8.2 ms and are too few, so the batch settles at
        // 16384 (16.4 ms). A call slower than 10 ms keeps a batch of 1.
        if (s > 0.01)
            break;
        batch *= 2;
    }
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        long calls = 0;
        const auto t0 = clk::now();
        double s = 0;
        // Whole batches run until 0.15 s have passed, and the rate divides by the time really
        // taken, not by 0.15. With 16.4 ms batches that is ten rounds: 163840 calls in 0.164 s, or
        // one million a second.
        do {
            for (long i = 0; i < batch; ++i)
                fn();
            calls += batch;
            s = std::chrono::duration<double>(clk::now() - t0).count();
        } while (s < 0.15);
        // Other load on the machine can only slow a run down, so the fastest run is the closest to
        // the code's own speed.
        best = std::max(best, calls / s);
    }
    return best;
}

// bytes must be the total that one call of either callable processes, since it scales both rates.
// One million calls a second at 1408 bytes print as 1408.0 MB/s (decimal megabytes). A ratio above
// 1 means ours is faster.
void row_bytes(const char *name, size_t bytes, const std::function<void()> &ours,
               const std::function<void()> &theirs)
{
    const double a = rate(ours) * static_cast<double>(bytes) / 1e6;
    const double b = rate(theirs) * static_cast<double>(bytes) / 1e6;
    std::printf("%-40s %6zu B %10.1f MB/s %10.1f MB/s %7.2f\n", name, bytes, a, b, a / b);
}

// For work without a natural byte count. The empty string fills the size column, so that these
// rows line up with those of row_bytes.
void row_ops(const char *name, const std::function<void()> &ours, const std::function<void()> &theirs)
{
    const double a = rate(ours);
    const double b = rate(theirs);
    std::printf("%-40s %8s %10.0f op/s %10.0f op/s %7.2f\n", name, "", a, b, a / b);
}

// Keeps the low byte of each 64-bit draw. The generator is taken by reference, so successive calls
// go on in one sequence and give different buffers.
std::vector<uint8_t> random_bytes(size_t n, std::mt19937_64 &rng)
{
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

} // namespace

int main()
{
    // A fixed seed gives the same keys and data in every run on the same machine, so that figures
    // can be compared between runs.
    std::mt19937_64 rng(1);
    // AES-256 uses all 32 bytes; the RC4 rows use the first 16.
    const auto key = random_bytes(32, rng);
    const auto iv = random_bytes(16, rng);
    const auto mac_key = random_bytes(20, rng);
    const size_t sizes[] = {64, 512, 1400};
    // AES takes whole blocks: a 1400-byte packet goes out padded to 1408.
    const size_t aes_sizes[] = {64, 512, 1408};

    std::printf("AES instructions: %s, 512-bit AES instructions: %s, SHA instructions: %s\n",
                cpu_features::has_aes_hw() ? "yes" : "no", cpu_features::has_vaes_hw() ? "yes" : "no",
                cpu_features::has_sha_hw() ? "yes" : "no");
    std::printf("%-40s %8s %15s %15s %7s\n", "operation", "size", "ours", "OpenSSL", "ratio");

    EVP_CIPHER_CTX *ectx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX *dctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ectx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    EVP_DecryptInit_ex(dctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    // Without padding, whole blocks go in and the same number of bytes comes out, with no Final
    // call. With padding on, EVP_DecryptUpdate would hold back the last block. Every length given
    // to these contexts must therefore be a multiple of 16.
    EVP_CIPHER_CTX_set_padding(ectx, 0);
    EVP_CIPHER_CTX_set_padding(dctx, 0);

    for (bool portable : {false, true}) {
        // Set before the key, so that key expansion and ciphering both run under the setting. It
        // governs our code only; the OpenSSL column is measured afresh in both passes.
        cpu_features::force_portable(portable);
        aes a; // kept per key, every packet from the IV
        a.set_key(key.data(), iv.data(), 32, 16);
        a.fixed_chain = true;
        const std::string tag = portable ? " (portable)" : "";
        for (size_t n : aes_sizes) {
            auto in = random_bytes(n, rng);
            // One spare block, because an EVP update may in general write up to a block more than
            // it reads.
            std::vector<uint8_t> out(n + 16);
            int len = 0;
            row_bytes(("AES-256-CBC encrypt" + tag).c_str(), n,
                      [&] {
                          a.encrypt(in.data(), out.data(), n, AES_MODE_CBC);
                          g_sink = out[0];
                      },
                      [&] {
                          // Null cipher and key keep the expanded key and put back only the IV,
                          // which matches our object with fixed_chain set.
                          EVP_EncryptInit_ex(ectx, nullptr, nullptr, nullptr, iv.data());
                          EVP_EncryptUpdate(ectx, out.data(), &len, in.data(), static_cast<int>(n));
                          g_sink = out[0];
                      });
        }
        for (size_t n : aes_sizes) {
            // Random bytes serve as ciphertext: CBC without padding has nothing to verify, so any
            // whole number of blocks decrypts.
            auto in = random_bytes(n, rng);
            std::vector<uint8_t> out(n + 16);
            int len = 0;
            row_bytes(("AES-256-CBC decrypt" + tag).c_str(), n,
                      [&] {
                          a.decrypt(in.data(), out.data(), n, AES_MODE_CBC);
                          g_sink = out[0];
                      },
                      [&] {
                          EVP_DecryptInit_ex(dctx, nullptr, nullptr, nullptr, iv.data());
                          EVP_DecryptUpdate(dctx, out.data(), &len, in.data(), static_cast<int>(n));
                          g_sink = out[0];
                      });
        }
    }
    // Without this the sections below would go on measuring the portable code.
    cpu_features::force_portable(false);

    // The packing step's cipher: several 1400-byte packets of one link (1408
    // bytes padded), each from the link's IV, ciphered side by side in lanes,
    // against OpenSSL enciphering the same packets one after the other.
    {
        aes a;
        a.set_key(key.data(), iv.data(), 32, 16);
        a.fixed_chain = true;
        struct width {
            const char *name;
            bool narrow;
        };
        // The narrow width is measured on every machine, the wide one only where the processor has
        // the instructions. If AES hardware is not in use at all, the row is labelled "portable"
        // instead.
        std::vector<width> widths = {{"128-bit", true}};
        if (cpu_features::has_vaes_hw())
            widths.push_back({"512-bit", false});
        for (const width &w : widths) {
            cpu_features::choose_wide(!w.narrow);
            for (size_t lanes : {1u, 2u, 4u, 8u}) {
                // random_bytes runs once here and its result is copied, so all lanes start with
                // the same packet, each in its own buffer.
                std::vector<std::vector<uint8_t>> packets(lanes, random_bytes(1408, rng));
                std::vector<uint8_t *> ptrs(lanes);
                std::vector<uint32_t> lengths(lanes, 1408);
                // These pointers stay valid because packets is not resized afterwards.
                for (size_t l = 0; l < lanes; ++l)
                    ptrs[l] = packets[l].data();
                std::vector<uint8_t> out(1424);
                int len = 0;
                char name[64];
                std::snprintf(name, sizeof name, "AES-256-CBC encrypt, %zu lane%s (%s)", lanes,
                              lanes == 1 ? "" : "s", a.uses_hw() ? w.name : "portable");
                // One call covers all lanes, so 8 lanes count as 11264 bytes and the MB/s of
                // different lane counts compare directly.
                row_bytes(
                    name, 1408 * lanes,
                    [&] {
                        // There is no separate output buffer: the packets are enciphered in place,
                        // and each call works on what the last one left.
                        a.encrypt_cbc_many(ptrs.data(), lengths.data(), lanes);
                        g_sink = packets[0][0];
                    },
                    [&] {
                        for (size_t l = 0; l < lanes; ++l) {
                            EVP_EncryptInit_ex(ectx, nullptr, nullptr, nullptr, iv.data());
                            EVP_EncryptUpdate(ectx, out.data(), &len, packets[l].data(), 1408);
                        }
                        g_sink = out[0];
                    });
            }
        }
        // Leaves the wide choice off for the AES row that follows.
        cpu_features::choose_wide(false);
    }

    // A fresh object per packet (key expansion every time) against a fresh
    // OpenSSL key setup per packet.
    {
        auto in = random_bytes(1408, rng);
        std::vector<uint8_t> out(1424);
        int len = 0;
        row_bytes(
            "AES-256-CBC encrypt, key set per packet", 1408,
            [&] {
                // fixed_chain is not needed here: the object lives for one packet, which starts
                // from the IV just set.
                aes a;
                a.set_key(key.data(), iv.data(), 32, 16);
                a.encrypt(in.data(), out.data(), 1408, AES_MODE_CBC);
                g_sink = out[0];
            },
            [&] {
                // Passing the key again makes OpenSSL redo its key schedule; the null cipher keeps
                // AES-256-CBC from the first init.
                EVP_EncryptInit_ex(ectx, nullptr, nullptr, key.data(), iv.data());
                EVP_EncryptUpdate(ectx, out.data(), &len, in.data(), 1408);
                g_sink = out[0];
            });
    }

    // HMAC with the key's pad states kept, against a reused OpenSSL MAC context.
    struct macCase {
        // Borrowed pointer: the string behind it must outlive the loop, as sha1_name does.
        const char *name;
        const char *digest;
        bool sha1;
    };
    const std::string sha1_name =
        std::string("HMAC-SHA1") + (cpu_features::use_sha_hw() ? " (SHA instructions)" : " (portable)");
    for (const macCase &mc : {macCase{sha1_name.c_str(), "SHA1", true}, macCase{"HMAC-MD5", "MD5", false}}) {
        EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        EVP_MAC_CTX *mctx = EVP_MAC_CTX_new(mac);
        // The digest has to be named at the first init, as HMAC has no default one. Length 0 lets
        // OpenSSL measure the string itself.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(mc.digest), 0),
            OSSL_PARAM_construct_end()};
        EVP_MAC_init(mctx, mac_key.data(), mac_key.size(), params);
        const hmacSha1Key k1(mac_key.data(), mac_key.size());
        const hmacMd5Key k5(mac_key.data(), mac_key.size());
        for (size_t n : sizes) {
            auto in = random_bytes(n, rng);
            uint8_t out[64];
            size_t outl = 0;
            row_bytes(
                mc.name, n,
                [&] {
                    if (mc.sha1)
                        k1.compute(in.data(), n, out);
                    else
                        k5.compute(in.data(), n, out);
                    g_sink = out[0];
                },
                [&] {
                    // A null key restarts the MAC with the key and digest already in the context,
                    // the counterpart of our kept pad states.
                    EVP_MAC_init(mctx, nullptr, 0, nullptr);
                    EVP_MAC_update(mctx, in.data(), n);
                    EVP_MAC_final(mctx, out, &outl, sizeof out);
                    g_sink = out[0];
                });
        }
        if (mc.sha1) {
            // two packets' MACs at once (interleaved on the SHA instructions)
            // against OpenSSL's one after the other
            auto a = random_bytes(1400, rng), b = random_bytes(1400, rng);
            uint8_t out_a[20], out_b[20], out[64];
            size_t outl = 0;
            // 2800 is two packets of 1400 bytes, since one call of either side makes both MACs.
            row_bytes((sha1_name + ", two at once").c_str(), 2800,
                      [&] {
                          k1.compute_pair(a.data(), a.size(), out_a, b.data(), b.size(), out_b);
                          g_sink = out_a[0] ^ out_b[0];
                      },
                      [&] {
                          for (const auto *in : {&a, &b}) {
                              EVP_MAC_init(mctx, nullptr, 0, nullptr);
                              EVP_MAC_update(mctx, in->data(), in->size());
                              EVP_MAC_final(mctx, out, &outl, sizeof out);
                          }
                          g_sink = out[0];
                      });
        }
        // the one-shot form, key given per call, against OpenSSL's one-shot
        auto in = random_bytes(1400, rng);
        uint8_t out[64];
        unsigned outl = 0;
        row_bytes(
            (std::string(mc.name) + ", one-shot with key").c_str(), 1400,
            [&] {
                if (mc.sha1)
                    hmac_sha1(in.data(), 1400, mac_key.data(), static_cast<uint32_t>(mac_key.size()), out);
                else
                    hmac_md5(in.data(), 1400, mac_key.data(), static_cast<int32_t>(mac_key.size()), out);
                g_sink = out[0];
            },
            [&] {
                HMAC(mc.sha1 ? EVP_sha1() : EVP_md5(), mac_key.data(), static_cast<int>(mac_key.size()),
                     in.data(), 1400, out, &outl);
                g_sink = out[0];
            });
        EVP_MAC_CTX_free(mctx);
        EVP_MAC_free(mac);
    }

    {
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        // Fetched once, so that the timed init does not include looking the algorithm up.
        EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        for (size_t n : sizes) {
            auto in = random_bytes(n, rng);
            uint8_t out[32];
            unsigned outl = 0;
            row_bytes(
                "SHA-256", n,
                [&] {
                    sha256_digest(in.data(), static_cast<uint32_t>(n), out);
                    g_sink = out[0];
                },
                [&] {
                    EVP_DigestInit_ex2(md, sha256, nullptr);
                    EVP_DigestUpdate(md, in.data(), n);
                    EVP_DigestFinal_ex(md, out, &outl);
                    g_sink = out[0];
                });
        }
        EVP_MD_free(sha256);
        EVP_MD_CTX_free(md);
    }

    // RC4 as the tunnel uses it: a fresh key schedule for every packet.
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly turns off OpenSSL's automatic loading of the default one,
    // which the EC calls below need, so it is loaded by hand too.
    OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
    if (legacy) {
        EVP_CIPHER *rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
        EVP_CIPHER_CTX *rctx = EVP_CIPHER_CTX_new();
        // The order matters: the cipher first, then the key length, and the key itself only in the
        // timed calls, because the length must be known before a key is read.
        EVP_EncryptInit_ex(rctx, rc4, nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_set_key_length(rctx, 16);
        for (size_t n : sizes) {
            auto buf = random_bytes(n, rng);
            std::vector<uint8_t> out(n);
            int len = 0;
            row_bytes(
                "RC4, key schedule per packet", n,
                [&] {
                    // The state is rebuilt in each call and buf is ciphered in place, so its
                    // content changes from call to call.
                    rc4State st;
                    rc4_init(key.data(), 16, &st);
                    rc4_crypt(buf.data(), n, &st);
                    g_sink = buf[0];
                },
                [&] {
                    // Giving the key again reruns the key schedule. RC4 takes no IV, hence the
                    // last null.
                    EVP_EncryptInit_ex(rctx, nullptr, nullptr, key.data(), nullptr);
                    EVP_EncryptUpdate(rctx, out.data(), &len, buf.data(), static_cast<int>(n));
                    g_sink = out[0];
                });
        }
        EVP_CIPHER_CTX_free(rctx);
        EVP_CIPHER_free(rc4);
    } else {
        std::printf("RC4: OpenSSL legacy provider not available\n");
    }

    // ECDH on P-224: one key agreement (ours includes the peer-point check).
    {
        // P-224 numbers take 28 bytes (224 / 8): a public key is two coordinates, 56 bytes, while
        // a private key and the shared secret are one number each.
        uint8_t pa[56], ka[28], pb[56], kb[28], z[28];
        uECC_make_key(pa, ka);
        uECC_make_key(pb, kb);
        EVP_PKEY_CTX *gctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY *ea = nullptr, *eb = nullptr;
        // The group must be set after the keygen init and before the first key. The context then
        // serves the key-pair row below as well.
        EVP_PKEY_keygen_init(gctx);
        EVP_PKEY_CTX_set_group_name(gctx, "secp224r1");
        EVP_PKEY_keygen(gctx, &ea);
        EVP_PKEY_keygen(gctx, &eb);
        row_ops(
            "ECDH P-224 shared secret",
            [&] {
                uECC_shared_secret(pb, ka, z);
                g_sink = z[0];
            },
            [&] {
                EVP_PKEY_CTX *d = EVP_PKEY_CTX_new(ea, nullptr);
                EVP_PKEY_derive_init(d);
                // OpenSSL validates the peer key here by default, so its figure includes a check
                // too.
                EVP_PKEY_derive_set_peer(d, eb);
                // Goes in as the capacity of z and comes back as the length written, so it is set
                // anew for each call.
                size_t n = sizeof z;
                EVP_PKEY_derive(d, z, &n);
                EVP_PKEY_CTX_free(d);
                g_sink = z[0];
            });
        row_ops(
            "ECDH P-224 key pair",
            [&] {
                // Overwrites the first key pair, which the agreement row above has finished with.
                uECC_make_key(pa, ka);
                g_sink = pa[0];
            },
            [&] {
                // Must be null on each call, so that keygen allocates a new key, which is freed
                // within the timed work.
                EVP_PKEY *k = nullptr;
                EVP_PKEY_keygen(gctx, &k);
                EVP_PKEY_free(k);
            });
        EVP_PKEY_free(ea);
        EVP_PKEY_free(eb);
        EVP_PKEY_CTX_free(gctx);
    }

    // The RC4 cipher and its context were already released in their own block, before their
    // provider goes.
    if (legacy)
        OSSL_PROVIDER_unload(legacy);
    if (deflt)
        OSSL_PROVIDER_unload(deflt);
    EVP_CIPHER_CTX_free(ectx);
    EVP_CIPHER_CTX_free(dctx);
    return 0;
}
