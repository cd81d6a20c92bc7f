// The log-on handshake: HELO, then I1/R1, I2/R2 and I3/R3, which make the SA.
#include "gateway.h"

namespace gw {

// Stretches ng to 64 bytes by chained MD5: chain[0] hashes ng, each later block hashes the one
// before. The first two blocks become the key, the last two the IV. Clearing built means the
// client has to be built again on the new SA.
void make_sa(client &c)
{
    uint8_t chain[4][16];
    md5(c.ng, 32, chain[0]);
    for (int i = 1; i < 4; ++i)
        md5(chain[i - 1], 16, chain[i]);
    std::memcpy(c.sa_key, chain[0], 16);
    std::memcpy(c.sa_key + 16, chain[1], 16);
    std::memcpy(c.sa_iv, chain[2], 16);
    std::memcpy(c.sa_iv + 16, chain[3], 16);
    // Works on the numbers on_helo stored, not those on the wire: an offer of 12 and 1 is stored
    // as 50 and 30, giving a 32-byte key and a 20-byte HMAC.
    c.key_len = (c.algo == 10 || c.algo == 20) ? 16 : 32;
    c.hmac_len = (c.hmac == 10 || c.hmac == 20) ? 16 : 20;
    c.sa = true;
    c.built = false;
    note_event(&c, "sa");
}

// ---- the handshake and configuration ----

void on_helo(client &c, const uint8_t *p, size_t n)
{
    char extra[96];
    // The fixed length also covers the reads up to p + 15 below. A wrong length is only noted,
    // while an unknown suite gets an error reply.
    if (n != 21) {
        note("in", &c, C_HELO, n, "\"bad\":\"length\"");
        return;
    }
    const uint32_t ac = be32(p + 4), hc = be32(p + 12);
    std::snprintf(extra, sizeof extra, "\"helo\":[%u,%u]", ac, hc);
    // Zero marks an offer with no match, which the check below refuses before the client is
    // changed.
    const uint32_t algo = ac == 11 ? 10 : ac == 10 ? 20 : ac == 12 ? 50 : 0;
    const uint32_t hm = hc == 3 ? 10 : hc == 2 ? 20 : hc == 1 ? 30 : 0;
    note("in", &c, C_HELO, n, extra);
    if (!algo || !hm) {
        uint8_t code[4];
        put32(code, 4);
        reply(c, "helo", C_ERR, code, 4, false, "\"error\":4");
        return;
    }
    c.algo = algo;
    c.hmac = hm;
    c.helo = true;
    if (error_reply(c, "helo", false))
        return;
    reply(c, "helo", C_HELO, p, n, false);
}

void on_i1(client &c, const uint8_t *p, size_t n)
{
    char extra[256];
    std::string domain;
    if (n == 148)
        domain.assign(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), 128));
    std::snprintf(extra, sizeof extra, "\"devdomain\":\"%.127s\"", domain.c_str());
    note("in", &c, C_I1, n, extra);
    uint8_t h[20];
    // h is filled only for the right length; the test below checks n first, so it never compares
    // an unset hash.
    if (n == 148)
        sha1(p, 128, h);
    auto acc = g.accounts.find(domain);
    if (n != 148 || std::memcmp(h, p + 128, 20) != 0 || acc == g.accounts.end()) {
        uint8_t code[4];
        put32(code, 4);
        reply(c, "i1", C_ERR, code, 4, false, "\"error\":4");
        return;
    }
    c.domain = domain;
    // Copies 16 bytes whatever the vector's size, so an account's K0 must hold at least that many.
    std::memcpy(c.k0, acc->second.data(), 16);
    // k is K0 followed by its MD5, and the IV repeats that second half.
    std::memcpy(c.k, c.k0, 16);
    md5(c.k0, 16, c.k + 16);
    std::memcpy(c.iv, c.k + 16, 16);
    c.have_k = true;
    if (error_reply(c, "i1", false))
        return;
    reply(c, "i1", C_R1, p, n, false);
}

void on_i2(client &c, const uint8_t *p, size_t n)
{
    note("in", &c, C_I2, n, "");
    uint8_t nc[32], h[20];
    if (n != 52 || !c.have_k) {
        uint8_t code[4];
        put32(code, 97);
        reply(c, "i2", C_ERR, code, 4, false, "\"error\":97");
        return;
    }
    std::memcpy(nc, p, 32);
    aes_cbc(c.k, c.iv, nc, 32, false);
    // The HMAC covers the plain nonce, so decryption has to come first.
    hmac(EVP_sha1(), c.k, 32, nc, 32, h);
    if (CRYPTO_memcmp(h, p + 32, 20) != 0) {
        uint8_t code[4];
        put32(code, 97);
        reply(c, "i2", C_ERR, code, 4, false, "\"error\":97");
        return;
    }
    if (error_reply(c, "i2", false))
        return;
    // The same I2 gets the same R2.
    if (!c.have_ng || std::memcmp(nc, c.nc, 32) != 0) {
        std::memcpy(c.nc, nc, 32);
        // A new ng on a repeated I2 would make an I3 answering the earlier R2 fail its comparison
        // in on_i3.
        RAND_bytes(c.ng, 32);
        c.have_ng = true;
    }
    uint8_t r2[52], iv[16];
    std::memcpy(r2, c.ng, 32);
    md5(c.nc, 32, iv);
    // R2 is encrypted under the client's nonce, but its HMAC is keyed with k.
    aes_cbc(c.nc, iv, r2, 32, true);
    hmac(EVP_sha1(), c.k, 32, c.ng, 32, r2 + 32);
    // Only the HMAC's last byte changes, so ng still decrypts correctly.
    if (g.bad_r2)
        r2[51] ^= 0x01;
    char extra[128];
    char hex[65];
    for (int i = 0; i < 32; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", c.nc[i]);
    std::snprintf(extra, sizeof extra, "\"nc\":\"%s\"", hex);
    reply(c, "i2", C_R2, r2, 52, false, extra);
}

void on_i3(client &c, const uint8_t *p, size_t n)
{
    note("in", &c, C_I3, n, "");
    uint8_t ng[32], h[20];
    bool ok = n == 52 && c.have_ng;
    if (ok) {
        std::memcpy(ng, p, 32);
        aes_cbc(c.k, c.iv, ng, 32, false);
        hmac(EVP_sha1(), c.k, 32, ng, 32, h);
        // The client must return the ng sent in R2, under a valid HMAC.
        ok = CRYPTO_memcmp(h, p + 32, 20) == 0 && std::memcmp(ng, c.ng, 32) == 0;
    }
    if (!ok) {
        uint8_t code[4];
        put32(code, 97);
        reply(c, "i3", C_ERR, code, 4, false, "\"error\":97");
        return;
    }
    if (error_reply(c, "i3", false))
        return;
    uint8_t x[32] = {};
    // The verdict fills the first four bytes, big-endian; the other 28 stay zero.
    put32(x, g.verdict);
    uint8_t t[32], ivr[16];
    md5(c.k, 32, t);
    md5(t, 16, t + 16);
    std::memcpy(ivr, t + 16, 16);
    uint8_t r3[52];
    std::memcpy(r3, x, 32);
    aes_cbc(t, ivr, r3, 32, true);
    hmac(EVP_sha1(), c.k, 32, x, 32, r3 + 32);
    if (g.bad_r3)
        r3[51] ^= 0x01;
    char extra[64];
    std::snprintf(extra, sizeof extra, "\"verdict\":%u", g.verdict);
    // A retransmitted I3 after the SA exists gets R3 again (in plain text).
    const bool had_sa = c.sa;
    reply(c, "i3", C_R3, r3, 52, false, extra);
    // A repeated I3 must not reach make_sa, which would clear built on a working client. A nonzero
    // verdict leaves no SA.
    if (g.verdict == 0 && !had_sa)
        make_sa(c);
}
} // namespace gw
