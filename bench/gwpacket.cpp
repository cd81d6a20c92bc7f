// Gateway packet cost: ns per packet for packing (pad, encrypt, pad count,
// trailer) and unpacking (trailer check, decrypt, header checks) of a built
// tunnel's data frame, for the 9 suites and frames of 64, 576 and 1400 bytes,
// beside OpenSSL EVP doing the same cipher and HMAC work on the same buffers.
// The last column is OpenSSL time / our time (above 1: we are faster). It
// also counts allocations per packet through the global operator new (the
// packet code calls no malloc of its own). Prints figures; asserts nothing.
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <new>

#include "tunnel/cipherSuite.h"
#include "tunnel/gwPacket.h"

namespace {
std::atomic<long> g_allocs{0};
}

void *operator new(size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, size_t) noexcept
{
    std::free(p);
}

namespace {

volatile uint8_t g_sink;

// Nanoseconds per call, best of three runs of about 0.1 s.
double ns_per_call(const std::function<void()> &fn)
{
    using clk = std::chrono::steady_clock;
    long batch = 64;
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
        long calls = 0;
        const auto t0 = clk::now();
        double s = 0;
        do {
            for (long i = 0; i < batch; ++i)
                fn();
            calls += batch;
            s = std::chrono::duration<double>(clk::now() - t0).count();
        } while (s < 0.1);
        best = std::min(best, s * 1e9 / static_cast<double>(calls));
    }
    return best;
}

struct evpSuite {
    const EVP_CIPHER *cipher = nullptr;
    EVP_CIPHER_CTX *ctx = nullptr;
    EVP_MAC_CTX *mac = nullptr;
    uint32_t algo, hmac;
    uint8_t key[32], iv[32];
    uint32_t key_len;

    evpSuite(uint32_t a, uint32_t h, const uint8_t k[32], const uint8_t v[32], EVP_CIPHER *rc4)
        : algo(a), hmac(h)
    {
        std::memcpy(key, k, 32);
        std::memcpy(iv, v, 32);
        key_len = a == 10 || a == 20 ? 16 : 32;
        ctx = EVP_CIPHER_CTX_new();
        if (a == 20)
            cipher = rc4;
        else if (a != 10)
            cipher = EVP_aes_256_cbc();
        if (cipher) {
            EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, 1);
            EVP_CIPHER_CTX_set_padding(ctx, 0);
        }
        if (h != 10) {
            EVP_MAC *m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
            mac = EVP_MAC_CTX_new(m);
            EVP_MAC_free(m);
            OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string("digest", const_cast<char *>(h == 20 ? "MD5" : "SHA1"), 0),
                OSSL_PARAM_construct_end()};
            EVP_MAC_init(mac, key, key_len, params);
        }
    }
    ~evpSuite()
    {
        EVP_CIPHER_CTX_free(ctx);
        EVP_MAC_CTX_free(mac);
    }
    // The cipher from its start (RC4: the key again; AES: the IV again), then
    // the MAC over the result.
    void work(uint8_t *buf, int len, bool enc)
    {
        int out = 0;
        if (cipher) {
            if (algo == 20)
                EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, enc);
            else
                EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc);
            EVP_CipherUpdate(ctx, buf, &out, buf, len);
        }
        if (mac) {
            size_t n = 0;
            EVP_MAC_init(mac, nullptr, 0, nullptr);
            EVP_MAC_update(mac, buf, static_cast<size_t>(len) + 1);
            EVP_MAC_final(mac, buf + len + 1, &n, 20);
        }
    }
};

} // namespace

namespace {

// Packs `rounds` times eight 1400-byte frames of one (50,30) link, one by
// one or together (the cipher side by side): a fixed amount of work for a
// counter such as `perf stat -e cycles:u,instructions:u`.
int pack_only(bool together, long rounds)
{
    uint8_t secret[32] = {};
    uint8_t key[32], iv[32];
    suite_derive_sa_keys(secret, key, iv);
    auto c = saCipher::make(50, 30, key, iv);
    constexpr size_t N = 8;
    static uint8_t blocks[N][GW_READ_CAPACITY];
    gwPackJob jobs[N];
    for (long r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < N; ++i) {
            std::memset(blocks[i] + GW_HEADER_LEN, int(i + r), 1400);
            jobs[i].buffer = blocks[i];
            jobs[i].payload_len = 1400;
        }
        if (together)
            gw_pack_many(jobs, N, GW_READ_CAPACITY, GW_CMD_DATA, c.get(), true);
        else
            for (size_t i = 0; i < N; ++i)
                jobs[i].length =
                    gw_pack(blocks[i], GW_READ_CAPACITY, GW_CMD_DATA, 1400, jobs[i].next_hop, c.get(), true);
        g_sink = blocks[N - 1][jobs[N - 1].length - 1];
    }
    std::printf("%ld packets packed %s\n", rounds * long(N), together ? "eight together" : "one by one");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // "pack-only one|together ROUNDS": just the packing, for a counter.
    if (argc == 4 && std::strcmp(argv[1], "pack-only") == 0)
        return pack_only(std::strcmp(argv[2], "together") == 0, std::strtol(argv[3], nullptr, 10));
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER *rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i)
        secret[i] = static_cast<uint8_t>(i * 29 + 3);
    uint8_t key[32], iv[32];
    suite_derive_sa_keys(secret, key, iv);

    std::printf("%-8s %5s %12s %12s %12s %12s %8s %8s %7s %7s\n", "suite", "bytes", "pack ns", "evp enc ns",
                "unpack ns", "evp dec ns", "allocs", "", "pack", "unpack");
    const uint32_t algos[] = {10, 20, 50};
    const uint32_t hmacs[] = {10, 20, 30};
    for (uint32_t a : algos)
        for (uint32_t h : hmacs)
            for (uint32_t size : {64u, 576u, 1400u}) {
                auto c = saCipher::make(a, h, key, iv);
                evpSuite evp(a, h, key, iv, rc4);
                alignas(16) uint8_t frame[GW_MAX_PAYLOAD];
                for (uint32_t i = 0; i < size; ++i)
                    frame[i] = static_cast<uint8_t>(i);
                alignas(16) uint8_t block[GW_READ_CAPACITY];
                alignas(16) uint8_t wire[GW_READ_CAPACITY];
                const uint8_t hop[4] = {10, 8, 3, 1};
                uint32_t wire_len = 0;

                auto pack = [&] {
                    std::memcpy(block + GW_HEADER_LEN, frame, size);
                    wire_len = gw_pack(block, sizeof block, GW_CMD_DATA, size, hop, c.get(), true);
                    g_sink = block[wire_len - 1];
                };
                pack();
                std::memcpy(wire, block, wire_len);
                auto unpack = [&] {
                    std::memcpy(block, wire, wire_len);
                    gwHeader hd;
                    g_sink = static_cast<uint8_t>(gw_unpack(block, wire_len, c.get(), true, GW_CMD_DATA, hd));
                };
                const int body = static_cast<int>(wire_len - 1 - (h == 30 ? 20 : 16));
                auto evp_enc = [&] {
                    std::memcpy(block + GW_HEADER_LEN, frame, size);
                    std::memset(block, 0, GW_HEADER_LEN);
                    evp.work(block, body, true);
                    g_sink = block[body];
                };
                auto evp_dec = [&] {
                    std::memcpy(block, wire, wire_len);
                    evp.work(block, body, false);
                    g_sink = block[0];
                };

                const long before = g_allocs.load();
                for (int i = 0; i < 1000; ++i) {
                    pack();
                    unpack();
                }
                const double allocs = static_cast<double>(g_allocs.load() - before) / 2000.0;

                const double p = ns_per_call(pack), u = ns_per_call(unpack);
                const double ep = ns_per_call(evp_enc), eu = ns_per_call(evp_dec);
                char name[16];
                std::snprintf(name, sizeof name, "(%u,%u)", a, h);
                std::printf("%-8s %5u %12.1f %12.1f %12.1f %12.1f %8.3f %8s %7.2f %7.2f\n", name, size, p, ep,
                            u, eu, allocs, "", ep / p, eu / u);
            }
    // A handler's batch of one link's frames packed together: the cipher
    // runs over eight at a time side by side (ns per packet).
    for (uint32_t h : hmacs) {
        auto c = saCipher::make(50, h, key, iv);
        constexpr size_t N = 8;
        static uint8_t blocks[N][GW_READ_CAPACITY];
        gwPackJob jobs[N];
        auto fill = [&] {
            for (size_t i = 0; i < N; ++i) {
                std::memset(blocks[i] + GW_HEADER_LEN, int(i), 1400);
                jobs[i].buffer = blocks[i];
                jobs[i].payload_len = 1400;
            }
        };
        auto one_by_one = [&] {
            fill();
            for (size_t i = 0; i < N; ++i)
                jobs[i].length =
                    gw_pack(blocks[i], GW_READ_CAPACITY, GW_CMD_DATA, 1400, jobs[i].next_hop, c.get(), true);
            g_sink = blocks[N - 1][jobs[N - 1].length - 1];
        };
        auto together = [&] {
            fill();
            gw_pack_many(jobs, N, GW_READ_CAPACITY, GW_CMD_DATA, c.get(), true);
            g_sink = blocks[N - 1][jobs[N - 1].length - 1];
        };
        const double one = ns_per_call(one_by_one) / N, many = ns_per_call(together) / N;
        std::printf("(50,%u) 1400 B, 8 a batch: one by one %.1f ns, together %.1f ns a packet, ratio %.2f\n",
                    h, one, many, one / many);
    }
    EVP_CIPHER_free(rc4);
    return 0;
}
