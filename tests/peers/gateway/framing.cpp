// Packets: 9-byte header (u16 command, u16 payload length, u8 flags 0x04,
// 4-byte next hop), payload; commands 31, 32, 34 with under 13 payload bytes
// padded to 22. With an SA: encrypted in place (AES: zero padding to 16, fixed
// IV; RC4: fresh keystream per packet); once built: pad count byte, then
// HMAC (or 16 zero bytes) over everything before it.
#include "gateway.h"

namespace gw {

int g_sock = -1;

// ---- packets ----

// Encrypts the first `len` bytes of out under the client's SA (AES padded to
// its block), then, with `trailer`, appends the pad count and the HMAC (or 16
// zero bytes); returns the new length. out has room for 64 bytes more.
size_t seal(const client &c, uint8_t *out, size_t len, bool trailer)
{
    uint8_t pad = 0;
    if (c.algo == 20) {
        rc4(c.sa_key, out, int(len));
    } else if (c.algo != 10) {
        pad = uint8_t((16 - len % 16) % 16);
        len += pad;
        aes_cbc(c.sa_key, c.sa_iv, out, int(len), true);
    }
    if (!trailer)
        return len;
    out[len++] = pad;
    if (c.hmac == 10) {
        std::memset(out + len, 0, 16);
        len += 16;
    } else {
        hmac(c.hmac == 20 ? EVP_md5() : EVP_sha1(), c.sa_key, int(c.key_len), out, len, out + len);
        len += c.hmac_len;
    }
    return len;
}

// Packs header + payload for the client (plain, encrypted, or with trailer)
// into out; returns the datagram length.
size_t pack(const client &c, uint16_t cmd, const uint8_t *payload, size_t plen, uint8_t *out, bool use_sa)
{
    size_t len = HDR + plen;
    if ((cmd == C_CFG || cmd == C_BUILD || cmd == C_LOGOUT) && plen < 13)
        len = 22;
    std::memset(out, 0, len + 64);
    put16(out, cmd);
    put16(out + 2, uint16_t(plen));
    out[4] = 0x04;
    if (plen)
        std::memcpy(out + HDR, payload, plen);
    if (!use_sa || !c.sa)
        return len;
    return seal(c, out, len, c.built);
}

// Opens a datagram under the client's SA: trailer (when `with_trailer`), then
// decryption; the result is the plain length, or -1.
long unpack_sa(const client &c, uint8_t *buf, size_t len, bool with_trailer)
{
    return unpack_sa_to(c, buf, len, with_trailer, buf);
}

// The same from `in` into `out` (the same buffer or apart; out has room
// for len bytes): what is read is never written over before it is read.
long unpack_sa_to(const client &c, const uint8_t *in, size_t len, bool with_trailer, uint8_t *out)
{
    if (with_trailer) {
        const size_t t = c.hmac == 10 ? 16 : c.hmac_len;
        if (len < t + 1 + HDR)
            return -1;
        uint8_t mac[20] = {};
        if (c.hmac != 10)
            hmac(c.hmac == 20 ? EVP_md5() : EVP_sha1(), c.sa_key, int(c.key_len), in, len - t, mac);
        if (CRYPTO_memcmp(mac, in + len - t, t) != 0)
            return -1;
        len -= t + 1;
    }
    if (c.algo == 20)
        rc4_to(c.sa_key, in, out, int(len));
    else if (c.algo != 10 && !aes_cbc_to(c.sa_key, c.sa_iv, in, out, int(len), false))
        return -1;
    else if (c.algo == 10 && in != out)
        std::memcpy(out, in, len);
    return long(len);
}

bool header_ok(const uint8_t *buf, long len)
{
    return len >= HDR && (buf[4] & 0x0E) == 0x04 && be16(buf + 2) <= len - HDR;
}

void send_raw(const client &c, const uint8_t *buf, size_t len)
{
    sendto(g_sock, buf, len, 0, reinterpret_cast<const sockaddr *>(&c.addr), c.addr_len);
}

// Malformed or cut copies of a reply, none of which a careful client accepts:
// a cut copy ends inside the payload its header announces (plen bytes).
void send_garbage(const client &c, const uint8_t *reply, size_t plen)
{
    uint8_t junk[1600];
    for (int i = 0; i < g.garbage; ++i) {
        size_t n;
        switch (i % 3) {
        case 0: // random bytes with a wrong version
            n = size_t(rand() % 1600);
            RAND_bytes(junk, int(n));
            if (n > 4)
                junk[4] = 0x0A;
            break;
        case 1: // a cut copy (header promises more than arrives)
            n = size_t(rand()) % (HDR + plen);
            std::memcpy(junk, reply, n);
            break;
        default: // tiny
            n = size_t(rand() % 9);
            RAND_bytes(junk, int(n));
            break;
        }
        if (c.built && n > 0 && i % 3 == 1)
            junk[n - 1] ^= 0x5A; // the trailer no longer matches
        send_raw(c, junk, n);
        if (i % 64 == 63)
            usleep(2000); // the client's receive buffer is not endless
    }
}

bool muted()
{
    if (g.silent)
        return true;
    const double t = now_s();
    return g.mute_after >= 0 && t >= g.mute_after && !(g.unmute_after >= 0 && t >= g.unmute_after);
}

// Counts down the --drop switch of a step: true when this request goes unanswered.
bool dropping(const char *step)
{
    auto it = g.drop.find(step);
    if (it == g.drop.end() || it->second <= 0)
        return false;
    --it->second;
    return true;
}

void reply(client &c, const char *step, uint16_t cmd, const uint8_t *payload, size_t plen, bool use_sa,
           const char *extra)
{
    if (muted() || dropping(step)) {
        g_wire = 0;
        note("drop", &c, cmd, plen, extra);
        return;
    }
    uint8_t out[2048 + 64];
    const size_t n = pack(c, cmd, payload, plen, out, use_sa);
    if (g.garbage)
        send_garbage(c, out, plen);
    send_raw(c, out, n);
    g_wire = n;
    note("out", &c, cmd, plen, extra);
}

// The error switch of a step: true when the step was answered with an error.
bool error_reply(client &c, const char *step, bool use_sa)
{
    auto it = g.error_at.find(step);
    if (it == g.error_at.end())
        return false;
    uint8_t code[4];
    put32(code, it->second);
    char extra[64];
    std::snprintf(extra, sizeof extra, "\"error\":%u", it->second);
    reply(c, step, C_ERR, code, 4, use_sa, extra);
    return true;
}
} // namespace gw
