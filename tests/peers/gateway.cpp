// Test gateway, written from the gateway protocol alone: OpenSSL libcrypto for
// AES-256-CBC, RC4 (legacy provider), MD5, SHA-1 and HMAC; zlib for the
// configuration document. It shares no code with the client.
//
// One UDP socket; the state of each client is kept by its source address and
// port. Every event goes to a JSON-lines transcript (one object a line:
// time, direction, peer, command, length, suite and decoded fields).
//
// Usage: peer_gateway --listen ADDR:PORT [options]
//   --account DOMAIN:PASSWORD       an account (K0 = MD5(password))
//   --account-hash DOMAIN:HEX       an account by its 32-hex-digit MD5
//   --vip A --mask M                the client's vip and mask (10.8.3.17/255.255.255.0)
//   --chunk N                       configuration chunk size (1000)
//   --doc FILE                      the configuration document (default: corvane/vip)
//   --doc-fill N                    grow the default document to N bytes with a comment
//   --pad-assembled N               zero bytes after the zlib stream up to N assembled bytes
//   --transcript FILE               JSON lines (default: standard output)
// Faults:
//   --error STEP:CODE               answer STEP with error CODE (STEP: helo i1 i2 i3 config chunk build)
//   --drop STEP:N                   leave the first N requests of STEP unanswered
//   --bad-r2-hmac, --bad-r3-hmac    one altered byte in the reply's HMAC
//   --verdict CODE                  the R3 verdict (0 accepts)
//   --wrong-seq                     the first chunk reply carries the next sequence number
//   --total N                       announce N as the configuration's total size
//   --tiny-chunk                    answer the first chunk request with a 2-byte payload
//   --silent                        answer nothing
//   --mute-after S                  answer nothing S seconds after start
//   --logout-after S                send a logout to every client S seconds after its build
//   --garbage N                     send N malformed or cut datagrams before each reply
// Data (command 1, once built):
//   --tun NAME --tun-addr A/P       the LAN side: a tun device (IFF_TUN, no packet info) given
//                                   address A/P and brought up; IP frames from a client go into
//                                   it, packets from it for a client's vip go back wrapped
//   --gw-vip A                      the gateway's vip, sender of its ARP replies (10.8.3.1)
//   --unmute-after S                answer again S seconds after start (after --mute-after)
//   --withhold-arp S                answer no ARP request in the first S seconds after a build
//   --second-arp-mac                answer each ARP request twice, the second time with another MAC
//   --withhold-echo                 drop echo requests to the gateway vip (no reply)
//   --beacon S                      send the client a frame every S seconds (an ARP reply)
//   --inject FILE@S[@HOP]           send the frame in hex FILE to the client S seconds after its
//                                   build, header next hop HOP (default the client's vip)
//   --inject-start FILE             count the injections' seconds from when FILE exists instead
//                                   (a test starts them once its capture runs)
//   --arp-request-after S           ask the client for the MAC of 10.8.3.250, S seconds after build
// Several clients (a peer-link lab):
//   --account-vip DOMAIN:VIP        the vip DOMAIN's configuration gives (else --vip)
//   --endpoints FILE                rewritten at each build: a line "VIP ADDR:PORT" per built client,
//                                   the outer source the gateway sees; a later build of a vip replaces
//                                   the earlier client of that vip (without it clients may share a vip)
//   --relay-counts FILE             frames from one client's vip to another's are relayed to that
//                                   client directly; FILE holds a line "SRC DST FRAMES DLT" per pair
//                                   (DLT: those that are peer-link control datagrams), rewritten
//                                   within 0.2 s of a change
// Once a second while clients are built, a "stats" line counts the data frames in and out and
// the frames whose EtherType and IP version disagree.
//
// Packets: 9-byte header (u16 command, u16 payload length, u8 flags 0x04,
// 4-byte next hop), payload; commands 31, 32, 34 with under 13 payload bytes
// padded to 22. With an SA: encrypted in place (AES: zero padding to 16, fixed
// IV; RC4: fresh keystream per packet); once built: pad count byte, then
// HMAC (or 16 zero bytes) over everything before it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int HDR = 9;
enum : uint16_t {
    C_DATA = 1, C_ERR = 11, C_HELO = 14, C_R3 = 15, C_I1 = 24, C_I2 = 25, C_I3 = 26,
    C_R1 = 27, C_R2 = 28, C_CFG = 31, C_BUILD = 32, C_LOGOUT = 34,
};

const EVP_CIPHER *g_aes;
EVP_CIPHER *g_rc4;
FILE *g_out = stdout;
std::chrono::steady_clock::time_point g_start;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
}

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void put32(uint8_t *p, uint32_t v) { p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v); }

void md5(const uint8_t *d, size_t n, uint8_t out[16]) { EVP_Digest(d, n, out, nullptr, EVP_md5(), nullptr); }
void sha1(const uint8_t *d, size_t n, uint8_t out[20]) { EVP_Digest(d, n, out, nullptr, EVP_sha1(), nullptr); }
// Each thread has its own contexts, made once. A context keeps the key it
// was last given: a packet under the same key as the one before reuses the
// key schedule and the HMAC pads and only resets the IV or the digest, so
// the data path neither allocates nor re-keys per packet.
struct keyedMac {
    EVP_MAC_CTX *ctx = nullptr;
    uint8_t key[32]{};
    int klen = -1;
};
struct keyedCipher {
    EVP_CIPHER_CTX *ctx = nullptr;
    uint8_t key[32]{};
    bool keyed = false;
};
EVP_MAC_CTX *new_hmac(const char *digest);
struct threadCrypto {
    keyedMac md5, sha1;
    keyedCipher aes_enc, aes_dec;
    EVP_CIPHER_CTX *rc4 = nullptr;
    threadCrypto()
    {
        md5.ctx = new_hmac("MD5");
        sha1.ctx = new_hmac("SHA1");
        aes_enc.ctx = EVP_CIPHER_CTX_new();
        aes_dec.ctx = EVP_CIPHER_CTX_new();
        rc4 = EVP_CIPHER_CTX_new();
    }
};
threadCrypto &crypto()
{
    thread_local threadCrypto t;
    return t;
}

void hmac(const EVP_MD *md, const uint8_t *key, int klen, const uint8_t *d, size_t n, uint8_t *out)
{
    keyedMac &m = md == EVP_md5() ? crypto().md5 : crypto().sha1;
    size_t len = 0;
    if (m.klen == klen && klen <= 32 && std::memcmp(m.key, key, size_t(klen)) == 0) {
        EVP_MAC_init(m.ctx, nullptr, 0, nullptr);
    } else {
        EVP_MAC_init(m.ctx, key, size_t(klen), nullptr);
        m.klen = klen <= 32 ? klen : -1;
        if (klen <= 32)
            std::memcpy(m.key, key, size_t(klen));
    }
    EVP_MAC_update(m.ctx, d, n);
    EVP_MAC_final(m.ctx, out, &len, 20);
}

EVP_MAC_CTX *new_hmac(const char *digest)
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *c = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char *>(digest), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(c, params);
    return c;
}

// AES-256-CBC without padding over whole blocks, in place.
bool aes_cbc(const uint8_t key[32], const uint8_t iv[16], uint8_t *buf, int n, bool enc)
{
    if (n % 16)
        return false;
    keyedCipher &k = enc ? crypto().aes_enc : crypto().aes_dec;
    EVP_CIPHER_CTX *c = k.ctx;
    int out = 0, fin = 0;
    if (k.keyed && std::memcmp(k.key, key, 32) == 0) {
        if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, enc ? 1 : 0) != 1)
            return false;
    } else {
        k.keyed = EVP_CipherInit_ex(c, g_aes, nullptr, key, iv, enc ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(c, 0) == 1;
        if (!k.keyed)
            return false;
        std::memcpy(k.key, key, 32);
    }
    return EVP_CipherUpdate(c, buf, &out, buf, n) == 1 && EVP_CipherFinal_ex(c, buf + out, &fin) == 1;
}

void rc4(const uint8_t key[16], uint8_t *buf, int n)
{
    EVP_CIPHER_CTX *c = crypto().rc4;
    int out = 0;
    EVP_CipherInit_ex(c, g_rc4, nullptr, key, nullptr, 1);
    EVP_CipherUpdate(c, buf, &out, buf, n);
}

// ---- options ----

struct options {
    std::map<std::string, std::vector<uint8_t>> accounts; // devdomain -> K0
    std::string vip = "10.8.3.17", mask = "255.255.255.0";
    uint32_t chunk = 1000;
    std::string doc;
    size_t doc_fill = 0;
    size_t pad_assembled = 0;
    std::map<std::string, uint32_t> error_at;
    std::map<std::string, int> drop;
    bool bad_r2 = false, bad_r3 = false, wrong_seq = false, tiny_chunk = false, silent = false;
    uint32_t verdict = 0;
    bool total_set = false;
    uint32_t total = 0;
    double mute_after = -1, logout_after = -1, unmute_after = -1;
    int garbage = 0;
    std::string tun, tun_addr, gw_vip = "10.8.3.1";
    std::map<std::string, std::string> account_vip; // devdomain -> vip
    std::string endpoints, relay_counts;
    double withhold_arp = 0, beacon = 0, arp_request_after = -1;
    bool second_arp_mac = false, withhold_echo = false;
    struct inject {
        std::string file;
        double after = 0;
        std::string hop;
        bool done = false;
    };
    std::vector<inject> injects;
    std::string inject_start;
} g;

// Data counters (the "stats" lines); the LAN-side thread counts too.
struct {
    std::atomic<uint64_t> in{0}, out{0}, mismatch{0}, to_tun{0}, from_tun{0}, before_arp{0}, echo{0}, wrong_mac{0};
} g_stats;
// (next hop, destination) pairs already noted: the first data frame of each
// goes to the transcript.
std::vector<std::array<uint8_t, 20>> g_routes_seen;
int g_tun = -1;
const uint8_t GW_MAC[6] = {0x02, 0x47, 0x57, 0x00, 0x00, 0x01};
const uint8_t OTHER_MAC[6] = {0x02, 0x47, 0x57, 0x00, 0x00, 0x99};

// ---- clients ----

struct client {
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    std::string name;
    uint32_t algo = 0, hmac = 0; // the suite from HELO
    bool helo = false;
    std::string domain;
    uint8_t k0[16]{}, k[32]{}, iv[16]{};
    bool have_k = false;
    uint8_t nc[32]{}, ng[32]{};
    bool have_ng = false;
    bool sa = false, built = false;
    uint8_t sa_key[32]{}, sa_iv[32]{};
    uint32_t key_len = 16, hmac_len = 16, block = 1;
    bool wrong_seq_done = false, tiny_done = false;
    double built_at = -1;
    bool logout_sent = false;
    uint8_t mac[6]{};       // learnt from any frame
    bool have_mac = false;
    bool arp_answered = false;
    bool arp_requested = false;
    double last_beacon = 0;
    uint8_t vip[4]{};       // the vip its configuration gave
};
// Clients by source address and port (16 address bytes, 2 port bytes).
using clientKey = std::array<uint8_t, 18>;
std::map<clientKey, client> g_clients;
// Threads: the main thread serves the socket, the timers and the handshake
// and is the only one that changes g_clients or a client; the LAN-side
// threads (lan_worker) only read them, under a shared lock. The main thread
// takes the lock exclusively around every change a reader could see (a new
// or removed client, keys, build, vip, MAC) and reads without it.
// A waiting writer goes before new readers: the LAN side's threads, which
// hold the lock by turns, never keep the main thread out for long.
class clientsLock {
public:
    clientsLock()
    {
        pthread_rwlockattr_t a;
        pthread_rwlockattr_init(&a);
        pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&l_, &a);
        pthread_rwlockattr_destroy(&a);
    }
    clientsLock(const clientsLock &) = delete;
    clientsLock &operator=(const clientsLock &) = delete;
    void lock() { pthread_rwlock_wrlock(&l_); }
    void unlock() { pthread_rwlock_unlock(&l_); }
    void lock_shared() { pthread_rwlock_rdlock(&l_); }
    void unlock_shared() { pthread_rwlock_unlock(&l_); }

private:
    pthread_rwlock_t l_;
};
clientsLock g_clients_lock;

clientKey key_of(const sockaddr_storage &a)
{
    clientKey k{};
    if (a.ss_family == AF_INET) {
        auto *s = reinterpret_cast<const sockaddr_in *>(&a);
        std::memcpy(k.data(), &s->sin_addr, 4);
        std::memcpy(k.data() + 16, &s->sin_port, 2);
    } else if (a.ss_family == AF_INET6) {
        auto *s = reinterpret_cast<const sockaddr_in6 *>(&a);
        std::memcpy(k.data(), &s->sin6_addr, 16);
        std::memcpy(k.data() + 16, &s->sin6_port, 2);
    }
    return k;
}
std::vector<uint8_t> g_assembled;
int g_sock = -1;

std::string peer_name(const sockaddr_storage &a)
{
    char host[64] = "?";
    uint16_t port = 0;
    if (a.ss_family == AF_INET) {
        auto *s = reinterpret_cast<const sockaddr_in *>(&a);
        inet_ntop(AF_INET, &s->sin_addr, host, sizeof host);
        port = ntohs(s->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto *s = reinterpret_cast<const sockaddr_in6 *>(&a);
        inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof host);
        port = ntohs(s->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

// Datagram length of the message being noted (0 for events).
size_t g_wire = 0;

// One transcript line: the common fields, then `extra` (already JSON, may be
// empty). "len" is the payload length, "wire" the datagram's.
void note(const char *dir, const client *c, int cmd, size_t len, const char *extra)
{
    char line[1024];
    int n = std::snprintf(line, sizeof line,
                          "{\"t\":%.3f,\"dir\":\"%s\",\"peer\":\"%s\",\"cmd\":%d,\"len\":%zu,\"wire\":%zu", now_s(),
                          dir, c ? c->name.c_str() : "", cmd, len, std::strcmp(dir, "event") ? g_wire : 0);
    if (c && c->helo)
        n += std::snprintf(line + n, sizeof line - n, ",\"suite\":[%u,%u]", c->algo, c->hmac);
    if (extra && *extra)
        n += std::snprintf(line + n, sizeof line - n, ",%s", extra);
    std::snprintf(line + n, sizeof line - n, "}\n");
    std::fputs(line, g_out);
    std::fflush(g_out);
}

void note_event(const client *c, const char *event)
{
    char extra[128];
    std::snprintf(extra, sizeof extra, "\"event\":\"%s\"", event);
    note("event", c, 0, 0, extra);
}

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
    if (with_trailer) {
        const size_t t = c.hmac == 10 ? 16 : c.hmac_len;
        if (len < t + 1 + HDR)
            return -1;
        uint8_t mac[20] = {};
        if (c.hmac != 10)
            hmac(c.hmac == 20 ? EVP_md5() : EVP_sha1(), c.sa_key, int(c.key_len), buf, len - t, mac);
        if (CRYPTO_memcmp(mac, buf + len - t, t) != 0)
            return -1;
        len -= t + 1;
    }
    if (c.algo == 20)
        rc4(c.sa_key, buf, int(len));
    else if (c.algo != 10 && !aes_cbc(c.sa_key, c.sa_iv, buf, int(len), false))
        return -1;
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
           const char *extra = "")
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
    if (n != 21) {
        note("in", &c, C_HELO, n, "\"bad\":\"length\"");
        return;
    }
    const uint32_t ac = be32(p + 4), hc = be32(p + 12);
    std::snprintf(extra, sizeof extra, "\"helo\":[%u,%u]", ac, hc);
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
    std::memcpy(c.k0, acc->second.data(), 16);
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
        RAND_bytes(c.ng, 32);
        c.have_ng = true;
    }
    uint8_t r2[52], iv[16];
    std::memcpy(r2, c.ng, 32);
    md5(c.nc, 32, iv);
    aes_cbc(c.nc, iv, r2, 32, true);
    hmac(EVP_sha1(), c.k, 32, c.ng, 32, r2 + 32);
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
    if (g.verdict == 0 && !had_sa)
        make_sa(c);
}

// ---- several clients (the peer-link lab) ----

// The vip the client's configuration gives: its account's, else --vip.
std::string vip_of(const client &c)
{
    auto it = g.account_vip.find(c.domain);
    return it == g.account_vip.end() ? g.vip : it->second;
}

// The assembled configuration for the client: the shared one, or one made
// once per account vip (4 bytes, then the zlib stream of the document).
const std::vector<uint8_t> &assembled_for(const client &c)
{
    static std::map<std::string, std::vector<uint8_t>> by_vip;
    auto it = g.account_vip.find(c.domain);
    if (it == g.account_vip.end())
        return g_assembled;
    std::vector<uint8_t> &out = by_vip[it->second];
    if (out.empty()) {
        const std::string doc = "<corvane><vip ip=\"" + it->second + "\" mask=\"" + g.mask + "\"/></corvane>";
        uLongf zlen = compressBound(doc.size());
        out.assign(4 + zlen, 0);
        compress2(out.data() + 4, &zlen, reinterpret_cast<const Bytef *>(doc.data()), doc.size(), 9);
        out.resize(4 + zlen);
    }
    return out;
}

void lab_client_built(client &c);
bool lab_relay(client &from, uint8_t *frame, size_t n);
void lab_write_counts(bool now);

void on_config(client &c, const uint8_t *p, size_t plen)
{
    char extra[96];
    if (plen == 0) {
        note("in", &c, C_CFG, plen, "\"config\":\"header\"");
        if (error_reply(c, "config", true))
            return;
        uint8_t h[10] = {};
        const uint32_t total = g.total_set ? g.total : uint32_t(assembled_for(c).size());
        put32(h, total);
        put16(h + 8, uint16_t(g.chunk));
        std::snprintf(extra, sizeof extra, "\"total\":%u,\"chunk\":%u", total, g.chunk);
        reply(c, "config", C_CFG, h, 10, true, extra);
        return;
    }
    if (plen < 4) {
        note("in", &c, C_CFG, plen, "\"bad\":\"length\"");
        return;
    }
    uint32_t seq = be32(p);
    std::snprintf(extra, sizeof extra, "\"seq\":%u", seq);
    note("in", &c, C_CFG, plen, extra);
    if (error_reply(c, "chunk", true))
        return;
    uint8_t out[4 + 1600];
    const std::vector<uint8_t> &doc = assembled_for(c);
    size_t size = doc.size();
    size_t from = size_t(seq) * g.chunk;
    size_t n = from >= size ? 0 : std::min<size_t>(g.chunk, size - from);
    uint32_t sent_seq = seq;
    if (g.wrong_seq && !c.wrong_seq_done) {
        c.wrong_seq_done = true;
        sent_seq = seq + 1;
    }
    if (g.tiny_chunk && !c.tiny_done) {
        c.tiny_done = true;
        std::snprintf(extra, sizeof extra, "\"seq\":%u,\"chunk_len\":-2", seq);
        reply(c, "chunk", C_CFG, out, 2, true, extra);
        return;
    }
    put32(out, sent_seq);
    if (n)
        std::memcpy(out + 4, doc.data() + from, n);
    std::snprintf(extra, sizeof extra, "\"seq\":%u,\"chunk_len\":%zu", sent_seq, n);
    reply(c, "chunk", C_CFG, out, 4 + n, true, extra);
}

void on_build(client &c)
{
    note("in", &c, C_BUILD, 0, "");
    if (error_reply(c, "build", true))
        return;
    // The build reply goes without a trailer; the trailer starts after it.
    const bool was_built = c.built;
    c.built = false;
    reply(c, "build", C_BUILD, nullptr, 0, true);
    c.built = true;
    inet_pton(AF_INET, vip_of(c).c_str(), c.vip);
    if (!was_built) {
        c.built_at = now_s();
        note_event(&c, "built");
        lab_client_built(c);
    }
}


// ---- data frames ----

// The command-1 datagram carrying `frame` to the client, next hop `hop`,
// sealed under its SA into out (room for 2048 + 64 bytes); its length, or 0
// when the frame is too long.
size_t frame_datagram(const client &c, const uint8_t *frame, size_t n, const uint8_t hop[4], uint8_t *out)
{
    if (n > 2000)
        return 0;
    // The header, its next-hop field set, then encryption and trailer.
    size_t plain = HDR + n;
    std::memset(out, 0, plain + 64);
    put16(out, C_DATA);
    put16(out + 2, uint16_t(n));
    out[4] = 0x04;
    std::memcpy(out + 5, hop, 4);
    std::memcpy(out + HDR, frame, n);
    return seal(c, out, plain, true);
}

// Sends a command-1 message with `frame` to the client, next hop `hop`.
void send_frame(client &c, const uint8_t *frame, size_t n, const uint8_t hop[4], const char *what)
{
    if (muted())
        return;
    uint8_t out[2048 + 64];
    const size_t len = frame_datagram(c, frame, n, hop, out);
    if (len == 0)
        return;
    send_raw(c, out, len);
    ++g_stats.out;
    if (what) {
        char extra[160];
        std::snprintf(extra, sizeof extra, "\"frame\":\"%s\",\"frame_len\":%zu", what, n);
        g_wire = len;
        note("out", &c, C_DATA, n, extra);
    }
}

const uint8_t HOP_NONE[4] = {0, 0, 0, 0};

void send_arp(client &c, uint16_t op, const uint8_t *sha, const uint8_t *tha, const uint8_t *tpa, const char *what)
{
    uint8_t f[42] = {};
    std::memcpy(f, op == 1 ? (const uint8_t *)"\xff\xff\xff\xff\xff\xff" : tha, 6);
    std::memcpy(f + 6, GW_MAC, 6);
    put16(f + 12, 0x0806);
    uint8_t *a = f + 14;
    put16(a, 1);
    put16(a + 2, 0x0800);
    a[4] = 6;
    a[5] = 4;
    put16(a + 6, op);
    std::memcpy(a + 8, sha, 6);
    inet_pton(AF_INET, g.gw_vip.c_str(), a + 14);
    if (op == 2)
        std::memcpy(a + 18, tha, 6);
    std::memcpy(a + 24, tpa, 4);
    send_frame(c, f, sizeof f, HOP_NONE, what);
}

std::string ip4_text(const uint8_t *p)
{
    char t[32];
    std::snprintf(t, sizeof t, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return t;
}

// ---- the LAN side's device ----

// With a virtio-net header before each packet (IFF_VNET_HDR), back-to-back
// TCP segments of one flow from a client go into the device as one large
// segment: the kernel forwards it once and cuts it again only where it must.
// A run: the first segment's headers and the payloads after them, in order.
// The header as the device reads and writes it (host byte order).
struct virtio_net_hdr {
    uint8_t flags, gso_type;
    uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1, VIRTIO_NET_HDR_GSO_NONE = 0, VIRTIO_NET_HDR_GSO_TCPV4 = 1;
bool g_tun_vnet = false;
constexpr size_t VNET = sizeof(virtio_net_hdr);
static_assert(VNET == 10);
constexpr size_t RUN_MAX = 64000; // IP bytes of a run
struct tunRun {
    uint8_t buf[VNET + RUN_MAX];
    size_t len = 0;   // IP bytes pending; 0: none
    size_t head = 0;  // IP + TCP header bytes
    size_t mss = 0;   // payload of each segment but the last
    uint32_t next_seq = 0;
    unsigned frames = 0;
    bool open = false; // a segment may still be appended
} g_run;

// The TCP payload length of an IPv4 segment a run may hold (no IP options,
// not a fragment, ACK with at most PSH besides, some payload), else 0.
size_t run_payload(const uint8_t *ip, size_t n, size_t &head)
{
    if (n < 40 || ip[0] != 0x45 || ip[9] != 6 || be16(ip + 2) != n || (be16(ip + 6) & 0x3FFF) != 0)
        return 0;
    const size_t tcp = size_t(ip[20 + 12] >> 4) * 4;
    if (tcp < 20 || 20 + tcp >= n || (ip[20 + 13] & ~0x08) != 0x10)
        return 0;
    head = 20 + tcp;
    return n - head;
}

// Sums 16-bit words into a one's-complement sum, folded; an odd last byte
// counts as a word padded with zero.
uint16_t fold(uint32_t sum, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += be16(p + i);
    if (n % 2)
        sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

// Writes the pending run: a single packet as it came, several as one TCP
// segment the kernel cuts at mss (its IP length and checksum set anew, the
// TCP checksum left to the kernel from the pseudo-header sum).
void tun_flush()
{
    if (g_run.len == 0)
        return;
    virtio_net_hdr h{};
    uint8_t *ip = g_run.buf + VNET;
    if (g_run.frames > 1) {
        h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        h.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
        h.hdr_len = uint16_t(g_run.head);
        h.gso_size = uint16_t(g_run.mss);
        h.csum_start = 20;
        h.csum_offset = 16;
        put16(ip + 2, uint16_t(g_run.len));
        put16(ip + 10, 0);
        put16(ip + 10, uint16_t(~fold(0, ip, 20)));
        put16(ip + 20 + 16, fold(6 + uint32_t(g_run.len - 20), ip + 12, 8));
    }
    std::memcpy(g_run.buf, &h, VNET);
    if (write(g_tun, g_run.buf, VNET + g_run.len) == ssize_t(VNET + g_run.len))
        g_stats.to_tun += g_run.frames;
    g_run.len = 0;
    g_run.frames = 0;
    g_run.open = false;
}

// Appends a segment that continues the open run: same addresses, ports,
// IP fields, TCP header but sequence and checksum, the next sequence
// number, no more payload than the first.
bool run_append(const uint8_t *ip, size_t n)
{
    size_t head = 0;
    const size_t pay = run_payload(ip, n, head);
    const uint8_t *first = g_run.buf + VNET;
    if (!g_run.open || pay == 0 || head != g_run.head || pay > g_run.mss || g_run.len + pay > RUN_MAX ||
        ip[1] != first[1] || ip[6] != first[6] || ip[8] != first[8] || std::memcmp(ip + 12, first + 12, 8) != 0 ||
        std::memcmp(ip + 20, first + 20, 4) != 0 || be32(ip + 24) != g_run.next_seq ||
        std::memcmp(ip + 28, first + 28, 4) != 0 || std::memcmp(ip + 34, first + 34, 2) != 0 ||
        std::memcmp(ip + 40, first + 40, head - 40) != 0)
        return false;
    std::memcpy(g_run.buf + VNET + g_run.len, ip + head, pay);
    g_run.len += pay;
    g_run.next_seq += uint32_t(pay);
    ++g_run.frames;
    if (ip[20 + 13] & 0x08) { // PSH ends the run and marks its last segment
        g_run.buf[VNET + 20 + 13] |= 0x08;
        g_run.open = false;
    }
    if (pay < g_run.mss)
        g_run.open = false;
    return true;
}

// An IP packet from a client for the LAN side. With the virtio-net header
// it may wait in the run until tun_flush(), called after each batch.
void tun_write(const uint8_t *ip, size_t n)
{
    if (!g_tun_vnet) {
        if (write(g_tun, ip, n) == ssize_t(n))
            ++g_stats.to_tun;
        return;
    }
    if (run_append(ip, n))
        return;
    tun_flush();
    if (n > RUN_MAX)
        return;
    std::memcpy(g_run.buf + VNET, ip, n);
    g_run.len = n;
    g_run.frames = 1;
    size_t head = 0;
    g_run.mss = run_payload(ip, n, head);
    g_run.head = head;
    g_run.open = g_run.mss > 0 && !(ip[20 + 13] & 0x08);
    if (g_run.open)
        g_run.next_seq = be32(ip + 24) + uint32_t(g_run.mss);
}

void on_data(client &c, uint8_t *frame, size_t n, const uint8_t hop[4])
{
    ++g_stats.in;
    if (n < 14)
        return;
    if (!c.have_mac || std::memcmp(c.mac, frame + 6, 6) != 0) {
        std::memcpy(c.mac, frame + 6, 6);
        c.have_mac = true;
    }
    const uint16_t et = be16(frame + 12);
    const uint8_t version = n > 14 ? frame[14] >> 4 : 0;
    if ((et == 0x0800 && version != 4) || (et == 0x86DD && version != 6)) {
        ++g_stats.mismatch;
        char extra[96];
        std::snprintf(extra, sizeof extra, "\"event\":\"mismatch\",\"ethertype\":%u,\"version\":%u", et, version);
        note("in", &c, C_DATA, n, extra);
        return;
    }
    if (et == 0x0806) {
        if (n < 42)
            return;
        const uint8_t *a = frame + 14;
        const uint16_t op = be16(a + 6);
        char extra[200];
        std::snprintf(extra, sizeof extra,
                      "\"arp\":%u,\"sha\":\"%02x:%02x:%02x:%02x:%02x:%02x\",\"spa\":\"%s\",\"tpa\":\"%s\",\"hop\":\"%s\"", op,
                      a[8], a[9], a[10], a[11], a[12], a[13], ip4_text(a + 14).c_str(), ip4_text(a + 24).c_str(),
                      ip4_text(hop).c_str());
        note("in", &c, C_DATA, n, extra);
        if (op != 1)
            return;
        if (now_s() - c.built_at < g.withhold_arp) {
            note_event(&c, "arp-withheld");
            return;
        }
        send_arp(c, 2, GW_MAC, a + 8, a + 14, "arp-reply");
        if (g.second_arp_mac)
            send_arp(c, 2, OTHER_MAC, a + 8, a + 14, "arp-reply-other-mac");
        c.arp_answered = true;
        return;
    }
    if (!c.arp_answered)
        ++g_stats.before_arp;
    if (std::memcmp(frame, GW_MAC, 6) != 0)
        ++g_stats.wrong_mac;
    if ((et == 0x0800 && n >= 34) || (et == 0x86DD && n >= 54)) {
        std::array<uint8_t, 20> key{};
        std::memcpy(key.data(), hop, 4);
        if (et == 0x0800)
            std::memcpy(key.data() + 4, frame + 14 + 16, 4);
        else
            std::memcpy(key.data() + 4, frame + 14 + 24, 16);
        if (g_routes_seen.size() < 256 &&
            std::find(g_routes_seen.begin(), g_routes_seen.end(), key) == g_routes_seen.end()) {
            g_routes_seen.push_back(key);
            char dst[64] = "";
            inet_ntop(et == 0x0800 ? AF_INET : AF_INET6, key.data() + 4, dst, sizeof dst);
            char extra[160];
            std::snprintf(extra, sizeof extra, "\"route\":{\"hop\":\"%s\",\"dst\":\"%s\",\"ipv\":%d}",
                          ip4_text(hop).c_str(), dst, et == 0x0800 ? 4 : 6);
            note("in", &c, C_DATA, n, extra);
        }
    }
    if (et == 0x0800 && n >= 34) {
        uint8_t *ip = frame + 14;
        const size_t ihl = size_t(ip[0] & 15) * 4;
        uint8_t gw[4];
        inet_pton(AF_INET, g.gw_vip.c_str(), gw);
        if (ip[9] == 1 && std::memcmp(ip + 16, gw, 4) == 0 && n >= 14 + ihl + 12 && ip[ihl] == 8) {
            const uint8_t *icmp = ip + ihl;
            ++g_stats.echo;
            char extra[160];
            std::snprintf(extra, sizeof extra, "\"echo\":{\"id\":%u,\"seq\":%u,\"stamp\":%u},\"hop\":\"%s\"",
                          be16(icmp + 4), be16(icmp + 6), be32(icmp + 8), ip4_text(hop).c_str());
            note("in", &c, C_DATA, n, extra);
            if (g.withhold_echo)
                return;
        }
    }
    if (et == 0x0800 && lab_relay(c, frame, n))
        return;
    if ((et == 0x0800 || et == 0x86DD) && g_tun >= 0) {
        tun_write(frame + 14, n - 14);
    }
}

// A vip's newest session: a client that comes back from a new address
// replaces the one it left behind.
client *client_of_vip(const uint8_t *vip4)
{
    client *found = nullptr;
    for (auto &[k, c] : g_clients)
        if (c.built && std::memcmp(c.vip, vip4, 4) == 0 && (found == nullptr || c.built_at > found->built_at))
            found = &c;
    return found;
}

// The LAN side: LAN_WORKERS threads share the tun device, and the main
// thread makes a pass after each batch of datagrams it took. A pass reads
// what the device has, up to a batch, under g_tun_read and takes the
// batch's ticket with it; then it seals each packet for the client its
// destination names, on its own, and sends the batch in one call once every
// earlier ticket's batch is out, so the datagrams leave in the order they
// were read. Consecutive datagrams of one length to one client go as one
// message the kernel cuts (UDP_SEGMENT), when the socket allows it.
constexpr int TUN_BATCH = 32;
constexpr unsigned LAN_WORKERS = 3;
// Segments and bytes of one segmented message, within the kernel's limits.
constexpr int GSO_MAX_SEGMENTS = 64;
constexpr size_t GSO_MAX_BYTES = 60000;
std::atomic<bool> g_udp_gso{false};
std::mutex g_tun_read;
uint64_t g_next_ticket = 0;      // under g_tun_read
std::atomic<uint64_t> g_turn{0}; // the ticket whose batch is sent next

volatile sig_atomic_t g_quit = 0;

// Sends the datagrams of a run one message each: the fall-back when the
// kernel refuses a segmented one.
void send_each(const msghdr &run, unsigned datagrams)
{
    for (unsigned i = 0; i < datagrams; ++i) {
        msghdr one = {};
        one.msg_name = run.msg_name;
        one.msg_namelen = run.msg_namelen;
        one.msg_iov = run.msg_iov + i;
        one.msg_iovlen = 1;
        if (sendmsg(g_sock, &one, 0) >= 0)
            ++g_stats.out;
    }
}

// A worker's batch: up to TUN_BATCH packets as read (14 bytes left free
// before each for the Ethernet header), then perhaps one large TCP segment
// (with TSO on the device) that is cut into segments of its gso_size; then
// the datagrams and the messages that send them.
constexpr int BATCH_DATAGRAMS = TUN_BATCH + 64;
constexpr size_t LARGE_MAX = 65536;
struct lanBatch {
    uint8_t in[TUN_BATCH][2048];
    size_t in_len[TUN_BATCH];
    int read = 0;
    uint8_t large[14 + LARGE_MAX];
    size_t large_len = 0, large_head = 0, large_mss = 0;
    size_t items = 0; // packets, then the large segment's segments
    uint8_t out[BATCH_DATAGRAMS][2048 + 64];
    sockaddr_storage to[BATCH_DATAGRAMS];
    const client *dest[BATCH_DATAGRAMS];
    iovec iov[BATCH_DATAGRAMS];
    mmsghdr msgs[BATCH_DATAGRAMS];
    alignas(cmsghdr) uint8_t control[BATCH_DATAGRAMS][CMSG_SPACE(sizeof(uint16_t))];
};

// Completes a checksum the device left to us (VIRTIO_NET_HDR_F_NEEDS_CSUM):
// the field holds the pseudo-header's sum; false when it lies outside.
bool complete_csum(uint8_t *ip, size_t n, const virtio_net_hdr &h)
{
    if (size_t(h.csum_start) + h.csum_offset + 2 > n)
        return false;
    put16(ip + h.csum_start + h.csum_offset, uint16_t(~fold(0, ip + h.csum_start, n - h.csum_start)));
    return true;
}

// The IP and TCP header bytes of a large IPv4 TCP segment the device read,
// checked against its length n and gso_size; 0 when it cannot be cut.
size_t large_head(const uint8_t *ip, size_t n, const virtio_net_hdr &h)
{
    if (h.gso_type != VIRTIO_NET_HDR_GSO_TCPV4 || n < 40 || ip[0] >> 4 != 4 || ip[9] != 6)
        return 0;
    const size_t ihl = size_t(ip[0] & 15) * 4;
    if (ihl < 20 || ihl + 20 > n)
        return 0;
    const size_t head = ihl + size_t(ip[ihl + 12] >> 4) * 4;
    if (head < ihl + 20 || head >= n || h.gso_size == 0 || head + h.gso_size > 2000 - 14)
        return 0;
    return head;
}

// Segment i of the batch's large segment, as one IP packet after a free
// Ethernet header in f: its headers those of the large one with the IP
// length, ID and checksum and the TCP sequence, flags and checksum its own.
size_t cut_segment(const lanBatch &b, size_t i, uint8_t *f)
{
    const uint8_t *big = b.large + 14;
    const size_t head = b.large_head, ihl = size_t(big[0] & 15) * 4;
    const size_t from = head + i * b.large_mss;
    const size_t pay = std::min(b.large_mss, b.large_len - from);
    const bool last = from + pay == b.large_len;
    uint8_t *ip = f + 14;
    std::memcpy(ip, big, head);
    std::memcpy(ip + head, big + from, pay);
    const size_t n = head + pay;
    put16(ip + 2, uint16_t(n));
    put16(ip + 4, uint16_t(be16(big + 4) + i));
    put16(ip + 10, 0);
    put16(ip + 10, uint16_t(~fold(0, ip, ihl)));
    uint8_t *tcp = ip + ihl;
    put32(tcp + 4, be32(big + ihl + 4) + uint32_t(i * b.large_mss));
    if (i > 0)
        tcp[13] &= uint8_t(~0x80); // CWR only on the first
    if (!last)
        tcp[13] &= uint8_t(~0x09); // FIN and PSH only on the last
    put16(tcp + 16, 0);
    put16(tcp + 16, uint16_t(~fold(fold(6 + uint32_t(n - ihl), ip + 12, 8), tcp, n - ihl)));
    return 14 + n;
}

// Reads the IPv4 packets the device has, up to a batch or a large segment,
// into b, without waiting. Called under g_tun_read.
void read_batch(lanBatch &b)
{
    b.read = 0;
    b.large_len = 0;
    b.items = 0;
    while (b.read < TUN_BATCH) {
        virtio_net_hdr h{};
        uint8_t *ip = b.large + 14;
        iovec parts[2] = {{&h, VNET}, {ip, LARGE_MAX}};
        const ssize_t got = readv(g_tun, parts + (g_tun_vnet ? 0 : 1), g_tun_vnet ? 2 : 1);
        if (got <= 0)
            break;
        const size_t n = size_t(got) - (g_tun_vnet ? VNET : 0);
        if (h.gso_type != VIRTIO_NET_HDR_GSO_NONE) {
            const size_t head = large_head(ip, n, h);
            if (head == 0)
                continue; // an offload not offered: never relayed
            const size_t segments = (n - head + h.gso_size - 1) / h.gso_size;
            g_stats.from_tun += segments;
            if (muted())
                continue;
            b.large_len = n;
            b.large_head = head;
            b.large_mss = h.gso_size;
            b.items = size_t(b.read) + segments;
            return; // the last of its batch: it fills the datagrams
        }
        if (n == 0)
            continue;
        ++g_stats.from_tun;
        const uint8_t version = ip[0] >> 4;
        if (version != 4 || n < 20 || n > sizeof b.in[0] - 14)
            continue; // IPv6 from the LAN side is not relayed
        if ((h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && !complete_csum(ip, n, h))
            continue;
        if (muted())
            continue;
        std::memcpy(b.in[b.read] + 14, ip, n);
        b.in_len[b.read++] = n;
    }
    b.items = size_t(b.read);
}

// Seals the batch's packets from item `next` on for their clients, as many
// as there is room for; returns how many datagrams, `next` moved past them.
int seal_batch(lanBatch &b, size_t &next)
{
    int count = 0;
    uint8_t segment[2048];
    std::shared_lock<clientsLock> lock(g_clients_lock);
    for (; next < b.items && count < BATCH_DATAGRAMS; ++next) {
        uint8_t *buf = segment;
        size_t n = 0;
        if (next < size_t(b.read)) {
            buf = b.in[next];
            n = b.in_len[next] + 14;
        } else {
            n = cut_segment(b, next - size_t(b.read), segment);
        }
        client *c = client_of_vip(buf + 14 + 16);
        if (!c || !c->have_mac)
            continue;
        std::memcpy(buf, c->mac, 6);
        std::memcpy(buf + 6, GW_MAC, 6);
        put16(buf + 12, 0x0800);
        const size_t len = frame_datagram(*c, buf, n, c->vip, b.out[count]);
        if (len == 0)
            continue;
        std::memcpy(&b.to[count], &c->addr, sizeof b.to[count]);
        b.dest[count] = c;
        b.iov[count] = {b.out[count], len};
        msghdr &m = b.msgs[count].msg_hdr;
        m = {};
        m.msg_name = &b.to[count];
        m.msg_namelen = c->addr_len;
        m.msg_iov = &b.iov[count];
        m.msg_iovlen = 1;
        ++count;
    }
    return count;
}

// Sends the first `count` datagrams of b in runs: datagrams of the first
// one's length to its client, the last of a run possibly shorter; each run
// becomes one message.
void send_batch(lanBatch &b, int count)
{
    unsigned runs = 0;
    const bool gso = g_udp_gso.load(std::memory_order_relaxed);
    for (int i = 0; i < count;) {
        const size_t size = b.iov[i].iov_len;
        size_t bytes = size;
        int end = i + 1;
        if (gso) {
            while (end < count && end - i < GSO_MAX_SEGMENTS && b.dest[end] == b.dest[i] &&
                   b.iov[end].iov_len <= size && bytes + b.iov[end].iov_len <= GSO_MAX_BYTES) {
                bytes += b.iov[end].iov_len;
                if (b.iov[end++].iov_len < size)
                    break;
            }
        }
        msghdr &m = b.msgs[runs].msg_hdr;
        m = b.msgs[i].msg_hdr;
        m.msg_iovlen = size_t(end - i);
        if (end - i > 1) {
            m.msg_control = b.control[runs];
            m.msg_controllen = sizeof b.control[runs];
            cmsghdr *cm = CMSG_FIRSTHDR(&m);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t seg = uint16_t(size);
            std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
        }
        ++runs;
        i = end;
    }
    for (unsigned sent = 0; sent < runs;) {
        const int k = sendmmsg(g_sock, b.msgs + sent, runs - sent, 0);
        if (k > 0) {
            for (unsigned i = sent; i < sent + unsigned(k); ++i)
                g_stats.out += b.msgs[i].msg_hdr.msg_iovlen;
            sent += unsigned(k);
            continue;
        }
        // A segmented message refused (no checksum offload on the way, an
        // old kernel): every later batch goes one datagram a message.
        const msghdr &m = b.msgs[sent].msg_hdr;
        if (m.msg_iovlen < 2 || errno == EAGAIN || errno == ENOBUFS)
            break;
        g_udp_gso = false;
        send_each(m, unsigned(m.msg_iovlen));
        ++sent;
    }
}

// One pass over the LAN side: what the device has, up to a batch, sealed
// and sent in its turn. False when the device had nothing.
bool lan_pass(lanBatch &b)
{
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(g_tun_read);
        if (g_quit)
            return false;
        read_batch(b);
        if (b.items == 0)
            return false;
        ticket = g_next_ticket++;
    }
    size_t next = 0;
    const int count = seal_batch(b, next);
    for (uint64_t turn = g_turn.load(std::memory_order_acquire); turn != ticket;
         turn = g_turn.load(std::memory_order_acquire))
        g_turn.wait(turn, std::memory_order_acquire);
    send_batch(b, count);
    while (next < b.items) // a large segment of a small gso_size: the rest in turn
        send_batch(b, seal_batch(b, next));
    g_turn.store(ticket + 1, std::memory_order_release);
    g_turn.notify_all();
    return true;
}

// A LAN worker: passes while the device has packets, else a wait of up to
// 100 ms in which one worker alone is woken by a packet.
void lan_worker()
{
    const auto batch = std::make_unique<lanBatch>();
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event want{};
    want.events = EPOLLIN | EPOLLEXCLUSIVE;
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, g_tun, &want) != 0) {
        std::perror("epoll");
        std::exit(1);
    }
    while (!g_quit) {
        if (lan_pass(*batch))
            continue;
        epoll_event got{};
        epoll_wait(ep, &got, 1, 100);
    }
    close(ep);
}

// Writes FILE through a temporary beside it, so a reader sees a whole file.
void write_whole(const std::string &path, const std::string &text)
{
    const std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

// With --endpoints, a built client replaces an earlier client of the same
// vip (a restarted daemon comes from a new port), and the file lists the
// built ones. (Without it, clients may share the one vip.)
void lab_client_built(client &c)
{
    if (g.endpoints.empty())
        return;
    for (auto &[k, other] : g_clients)
        if (&other != &c && other.built && std::memcmp(other.vip, c.vip, 4) == 0) {
            other.built = false;
            note_event(&other, "replaced");
        }
    std::string text;
    for (auto &[k, b] : g_clients)
        if (b.built)
            text += ip4_text(b.vip) + " " + b.name + "\n";
    write_whole(g.endpoints, text);
}

struct relayCount {
    uint64_t frames = 0, dlt = 0;
};
std::map<std::pair<std::string, std::string>, relayCount> g_relayed;
bool g_relayed_changed = false;

// An IPv4 frame from one client to another client's vip goes to that client,
// Ethernet rewritten, next hop its vip; counted per (source vip, destination
// vip), and apart those that carry a peer-link control datagram (UDP whose
// payload starts 07 08 20).
bool lab_relay(client &from, uint8_t *frame, size_t n)
{
    if (g.relay_counts.empty() || n < 34)
        return false;
    const uint8_t *ip = frame + 14;
    client *to = client_of_vip(ip + 16);
    if (!to || to == &from || !to->have_mac)
        return false;
    const size_t ihl = size_t(ip[0] & 15) * 4;
    const bool dlt = ip[9] == 17 && n >= 14 + ihl + 8 + 3 && ip[ihl + 8] == 0x07 && ip[ihl + 9] == 0x08 &&
                     ip[ihl + 10] == 0x20;
    std::memcpy(frame, to->mac, 6);
    std::memcpy(frame + 6, GW_MAC, 6);
    send_frame(*to, frame, n, to->vip, nullptr);
    relayCount &rc = g_relayed[{ip4_text(ip + 12), ip4_text(ip + 16)}];
    ++rc.frames;
    rc.dlt += dlt;
    g_relayed_changed = true;
    return true;
}

void lab_write_counts(bool now)
{
    static double last = 0;
    const double t = now_s();
    if (g.relay_counts.empty() || !g_relayed_changed || (!now && t - last < 0.2))
        return;
    last = t;
    g_relayed_changed = false;
    std::string text;
    for (auto &[pair, rc] : g_relayed)
        text += pair.first + " " + pair.second + " " + std::to_string(rc.frames) + " " + std::to_string(rc.dlt) + "\n";
    write_whole(g.relay_counts, text);
}

std::vector<uint8_t> read_hex_file(const std::string &path)
{
    std::vector<uint8_t> v;
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return v;
    std::string digits;
    int ch;
    while ((ch = std::fgetc(f)) != EOF)
        if (std::isxdigit(ch))
            digits += char(ch);
    std::fclose(f);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        v.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return v;
}

// Timed data work: injections, ARP requests, beacons and the stats line.

void data_timers(bool final_stats = false)
{
    static double last_stats = 0;
    static double inject_zero = -1;
    const double t = now_s();
    if (!g.inject_start.empty() && inject_zero < 0 && access(g.inject_start.c_str(), F_OK) == 0)
        inject_zero = t;
    for (auto &[k, c] : g_clients) {
        if (!c.built)
            continue;
        const double since = g.inject_start.empty() ? c.built_at : inject_zero;
        for (auto &inj : g.injects) {
            if (inj.done || since < 0 || t - since < inj.after)
                continue;
            inj.done = true;
            std::vector<uint8_t> frame = read_hex_file(inj.file);
            uint8_t hop[4];
            std::memcpy(hop, c.vip, 4);
            if (!inj.hop.empty())
                inet_pton(AF_INET, inj.hop.c_str(), hop);
            if (frame.size() >= 12 && c.have_mac) {
                std::memcpy(frame.data(), c.mac, 6); // to the client's MAC
                std::memcpy(frame.data() + 6, GW_MAC, 6);
            }
            std::string what = "inject:" + inj.file.substr(inj.file.rfind('/') + 1);
            send_frame(c, frame.data(), frame.size(), hop, what.c_str());
        }
        if (g.arp_request_after >= 0 && !c.arp_requested && t - c.built_at >= g.arp_request_after) {
            c.arp_requested = true;
            const uint8_t target[4] = {10, 8, 3, 250};
            const uint8_t zero[6] = {};
            send_arp(c, 1, GW_MAC, zero, target, "arp-request");
        }
        if (g.beacon > 0 && c.have_mac && t - c.last_beacon >= g.beacon) {
            c.last_beacon = t;
            send_arp(c, 2, GW_MAC, c.mac, c.vip, nullptr);
        }
    }
    lab_write_counts(final_stats);
    if ((final_stats || t - last_stats >= 1.0) && g_stats.in + g_stats.out > 0) {
        last_stats = t;
        char extra[256];
        std::snprintf(extra, sizeof extra,
                      "\"event\":\"stats\",\"data_in\":%llu,\"data_out\":%llu,\"mismatch\":%llu,\"to_tun\":%llu,"
                      "\"from_tun\":%llu,\"before_arp\":%llu,\"echo\":%llu,\"wrong_mac\":%llu",
                      (unsigned long long)g_stats.in, (unsigned long long)g_stats.out,
                      (unsigned long long)g_stats.mismatch, (unsigned long long)g_stats.to_tun,
                      (unsigned long long)g_stats.from_tun, (unsigned long long)g_stats.before_arp,
                      (unsigned long long)g_stats.echo, (unsigned long long)g_stats.wrong_mac);
        note("event", nullptr, 0, 0, extra);
    }
}

int open_tun(const std::string &name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    // A device of the same name that a previous gateway left is still
    // being torn down for a moment: try again for up to 3 s. A kernel
    // without the virtio-net header gets the plain device.
    for (int i = 0; ioctl(fd, TUNSETIFF, &ifr) < 0; ++i) {
        if (errno == EINVAL && (ifr.ifr_flags & IFF_VNET_HDR)) {
            ifr.ifr_flags = short(ifr.ifr_flags & ~IFF_VNET_HDR);
            continue;
        }
        if (errno != EBUSY || i >= 60) {
            close(fd);
            return -1;
        }
        usleep(50000);
    }
    g_tun_vnet = (ifr.ifr_flags & IFF_VNET_HDR) != 0;
    // Large TCP segments from the LAN side, cut here: one read for many
    // packets. Without them the kernel cuts them and each packet is a read.
    if (g_tun_vnet && ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) != 0)
        std::fprintf(stderr, "tun: no offloads (%s); one packet a read\n", std::strerror(errno));
    return fd;
}

void handle(client &c, uint8_t *buf, size_t len)
{
    // Built (with trailer), then SA without trailer, then plain text: a
    // retransmission of an earlier step arrives in an earlier form.
    uint8_t work[2048];
    long plain = -1;
    g_wire = len;
    if (c.sa) {
        if (c.built) {
            std::memcpy(work, buf, len);
            plain = unpack_sa(c, work, len, true);
            if (!header_ok(work, plain))
                plain = -1;
        }
        if (plain < 0) {
            std::memcpy(work, buf, len);
            plain = unpack_sa(c, work, len, false);
            if (!header_ok(work, plain))
                plain = -1;
        }
    }
    if (plain < 0) {
        std::memcpy(work, buf, len);
        plain = long(len);
        if (!header_ok(work, plain)) {
            note("in", &c, -1, len, "\"bad\":\"undecodable\"");
            return;
        }
    }
    const uint16_t cmd = be16(work);
    const size_t plen = be16(work + 2);
    const uint8_t *p = work + HDR;
    switch (cmd) {
    case C_HELO:
        on_helo(c, p, plen);
        break;
    case C_I1:
        on_i1(c, p, plen);
        break;
    case C_I2:
        on_i2(c, p, plen);
        break;
    case C_I3:
        on_i3(c, p, plen);
        break;
    case C_CFG:
        on_config(c, p, plen);
        break;
    case C_BUILD:
        on_build(c);
        break;
    case C_DATA:
        if (c.built && !muted())
            on_data(c, work + HDR, plen, work + 5);
        break;
    case C_LOGOUT:
        note("in", &c, C_LOGOUT, plen, "\"event\":\"logout\"");
        g_clients.erase(key_of(c.addr)); // c is gone from here on
        break;
    default:
        note("in", &c, cmd, plen, "");
        break;
    }
}

// A data frame of a built client whose MAC is already known: the common
// case, handled without the client lock (it changes nothing the LAN side
// reads). True when handled; anything else goes through handle().
bool data_without_lock(client &c, const uint8_t *buf, size_t len)
{
    if (!c.built || !c.have_mac || muted() || len > 2048)
        return false;
    uint8_t work[2048];
    std::memcpy(work, buf, len);
    const long plain = unpack_sa(c, work, len, true);
    if (!header_ok(work, plain) || be16(work) != C_DATA)
        return false;
    const size_t plen = be16(work + 2);
    if (plen < 14 || std::memcmp(c.mac, work + HDR + 6, 6) != 0)
        return false;
    g_wire = len;
    on_data(c, work + HDR, plen, work + 5);
    return true;
}

// ---- set-up ----

std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

std::pair<std::string, std::string> split(const std::string &s, char sep)
{
    const size_t at = s.find(sep);
    if (at == std::string::npos)
        return {s, ""};
    return {s.substr(0, at), s.substr(at + 1)};
}

void build_document()
{
    std::string doc = g.doc;
    if (doc.empty()) {
        doc = "<corvane><vip ip=\"" + g.vip + "\" mask=\"" + g.mask + "\"/>";
        if (g.doc_fill > doc.size() + 30)
            doc += "<!--" + std::string(g.doc_fill - doc.size() - 18, 'x') + "-->";
        doc += "</corvane>";
    }
    uLongf zlen = compressBound(doc.size());
    g_assembled.assign(4 + zlen, 0);
    compress2(g_assembled.data() + 4, &zlen, reinterpret_cast<const Bytef *>(doc.data()), doc.size(), 9);
    g_assembled.resize(std::max<size_t>(4 + zlen, g.pad_assembled));
    char extra[96];
    std::snprintf(extra, sizeof extra, "\"document\":%zu,\"assembled\":%zu", doc.size(), g_assembled.size());
    note("event", nullptr, 0, 0, extra);
}

int usage()
{
    std::fprintf(stderr, "usage: peer_gateway --listen ADDR:PORT [options] (see the source)\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    g_start = std::chrono::steady_clock::now();
    std::string listen;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--listen")
            listen = next();
        else if (a == "--account") {
            auto [d, pw] = split(next(), ':');
            std::vector<uint8_t> k0(16);
            md5(reinterpret_cast<const uint8_t *>(pw.data()), pw.size(), k0.data());
            g.accounts[d] = k0;
        } else if (a == "--account-hash") {
            auto [d, hx] = split(next(), ':');
            g.accounts[d] = unhex(hx);
            g.accounts[d].resize(16);
        } else if (a == "--vip")
            g.vip = next();
        else if (a == "--mask")
            g.mask = next();
        else if (a == "--chunk")
            g.chunk = uint32_t(std::stoul(next()));
        else if (a == "--doc") {
            FILE *f = std::fopen(next().c_str(), "rb");
            if (!f)
                return usage();
            char b[4096];
            size_t n;
            while ((n = std::fread(b, 1, sizeof b, f)) > 0)
                g.doc.append(b, n);
            std::fclose(f);
        } else if (a == "--doc-fill")
            g.doc_fill = std::stoul(next());
        else if (a == "--pad-assembled")
            g.pad_assembled = std::stoul(next());
        else if (a == "--transcript") {
            g_out = std::fopen(next().c_str(), "a");
            if (!g_out)
                return usage();
        } else if (a == "--error") {
            auto [s, code] = split(next(), ':');
            g.error_at[s] = uint32_t(std::stoul(code));
        } else if (a == "--drop") {
            auto [s, count] = split(next(), ':');
            g.drop[s] = count.empty() ? 1 : std::stoi(count);
        } else if (a == "--bad-r2-hmac")
            g.bad_r2 = true;
        else if (a == "--bad-r3-hmac")
            g.bad_r3 = true;
        else if (a == "--verdict")
            g.verdict = uint32_t(std::stoul(next()));
        else if (a == "--wrong-seq")
            g.wrong_seq = true;
        else if (a == "--total") {
            g.total_set = true;
            g.total = uint32_t(std::stoul(next(), nullptr, 0));
        } else if (a == "--tiny-chunk")
            g.tiny_chunk = true;
        else if (a == "--silent")
            g.silent = true;
        else if (a == "--mute-after")
            g.mute_after = std::stod(next());
        else if (a == "--logout-after")
            g.logout_after = std::stod(next());
        else if (a == "--garbage")
            g.garbage = std::stoi(next());
        else if (a == "--tun")
            g.tun = next();
        else if (a == "--tun-addr")
            g.tun_addr = next();
        else if (a == "--gw-vip")
            g.gw_vip = next();
        else if (a == "--unmute-after")
            g.unmute_after = std::stod(next());
        else if (a == "--withhold-arp")
            g.withhold_arp = std::stod(next());
        else if (a == "--second-arp-mac")
            g.second_arp_mac = true;
        else if (a == "--withhold-echo")
            g.withhold_echo = true;
        else if (a == "--beacon")
            g.beacon = std::stod(next());
        else if (a == "--arp-request-after")
            g.arp_request_after = std::stod(next());
        else if (a == "--account-vip") {
            auto [d, v] = split(next(), ':');
            g.account_vip[d] = v;
        } else if (a == "--endpoints")
            g.endpoints = next();
        else if (a == "--relay-counts")
            g.relay_counts = next();
        else if (a == "--inject-start")
            g.inject_start = next();
        else if (a == "--inject") {
            const std::string spec = next();
            options::inject inj;
            auto [file, rest] = split(spec, '@');
            auto [after, hop] = split(rest, '@');
            inj.file = file;
            inj.after = after.empty() ? 0 : std::stod(after);
            inj.hop = hop;
            g.injects.push_back(inj);
        }
        else
            return usage();
    }
    auto [host, port] = split(listen, ':');
    if (host.empty() || port.empty() || g.chunk == 0 || g.chunk > 1491)
        return usage();

    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    g_aes = EVP_aes_256_cbc();
    g_rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    if (!g_rc4) {
        std::fprintf(stderr, "RC4 not available (OpenSSL legacy provider)\n");
        return 1;
    }
    build_document();

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(std::stoul(port)));
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
        return usage();
    g_sock = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(g_sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Room for bursts while one thread decrypts and writes the LAN side.
    int big = 4 << 20;
    setsockopt(g_sock, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(g_sock, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    if (bind(g_sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::perror("bind");
        return 1;
    }
    // Runs of equal datagrams: sent as one segmented message, and received
    // coalesced (cut again below) where the kernel offers it.
    int gso_size = 0;
    socklen_t gso_len = sizeof gso_size;
    g_udp_gso = getsockopt(g_sock, SOL_UDP, UDP_SEGMENT, &gso_size, &gso_len) == 0;
    const bool gro = setsockopt(g_sock, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    if (!g.tun.empty()) {
        g_tun = open_tun(g.tun);
        if (g_tun < 0) {
            std::perror("tun");
            return 1;
        }
        const std::string cmd = "ip addr add " + g.tun_addr + " dev " + g.tun + " && ip link set " + g.tun +
                                " up mtu 1500";
        if (!g.tun_addr.empty() && std::system(cmd.c_str()) != 0)
            return 1;
    }
    note("event", nullptr, 0, 0, "\"event\":\"listening\"");

    signal(SIGTERM, [](int) { g_quit = 1; });
    std::vector<std::thread> lan_side;
    const auto main_batch = std::make_unique<lanBatch>();
    for (unsigned i = 0; g_tun >= 0 && i < LAN_WORKERS; ++i)
        lan_side.emplace_back(lan_worker);
    // Datagrams are read a batch at a time: every one that has arrived, up
    // to RX_BATCH, in one call. With UDP_GRO a message may hold a run of
    // datagrams of one length (the last shorter), each a separate datagram.
    constexpr unsigned RX_BATCH = 32;
    constexpr size_t RX_ROOM = 65536;
    constexpr size_t DATAGRAM_MAX = 2048; // longer ones are cut, as a 2048-byte buffer would
    static uint8_t bufs[RX_BATCH][RX_ROOM];
    sockaddr_storage froms[RX_BATCH];
    iovec iov[RX_BATCH];
    mmsghdr msgs[RX_BATCH];
    alignas(cmsghdr) static uint8_t control[RX_BATCH][CMSG_SPACE(sizeof(int))];
    for (;;) {
        if (g_quit) {
            for (std::thread &t : lan_side)
                t.join();
            tun_flush();
            data_timers(true);
            return 0;
        }
        pollfd pf = {g_sock, POLLIN, 0};
        poll(&pf, 1, 100);
        data_timers();
        if (g.logout_after >= 0) {
            for (auto &[name, c] : g_clients) {
                if (c.built && !c.logout_sent && now_s() - c.built_at >= g.logout_after) {
                    c.logout_sent = true;
                    uint8_t out[128];
                    g_wire = pack(c, C_LOGOUT, nullptr, 0, out, true);
                    send_raw(c, out, g_wire);
                    note("out", &c, C_LOGOUT, 0, "\"event\":\"logout\"");
                }
            }
        }
        if (!(pf.revents & POLLIN))
            continue;
        for (unsigned i = 0; i < RX_BATCH; ++i) {
            iov[i] = {bufs[i], gro ? RX_ROOM : DATAGRAM_MAX};
            msgs[i].msg_hdr = {};
            msgs[i].msg_hdr.msg_name = &froms[i];
            msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            if (gro) {
                msgs[i].msg_hdr.msg_control = control[i];
                msgs[i].msg_hdr.msg_controllen = sizeof control[i];
            }
        }
        const int got = recvmmsg(g_sock, msgs, RX_BATCH, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < got; ++i) {
            const sockaddr_storage &from = froms[i];
            const size_t received = msgs[i].msg_len;
            // The datagram length of a coalesced message; 0, or one not
            // shorter than the message, means a single datagram.
            size_t segment = 0;
            for (cmsghdr *cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); gro && cm;
                 cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
                if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO &&
                    cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(cm), sizeof size);
                    segment = size > 0 ? size_t(size) : 0;
                }
            }
            if (segment == 0 || segment >= received)
                segment = received;
            const clientKey key = key_of(from);
            size_t at = 0;
            do { // an empty datagram is one too
                uint8_t *buf = bufs[i] + at;
                const size_t n = std::min({segment, received - at, DATAGRAM_MAX});
                at += segment;
                auto it = g_clients.find(key);
                if (it != g_clients.end() && data_without_lock(it->second, buf, n))
                    continue;
                // Anything else may change what the LAN side reads.
                std::unique_lock<clientsLock> lock(g_clients_lock);
                if (it == g_clients.end()) {
                    client c;
                    c.addr = from;
                    c.addr_len = msgs[i].msg_hdr.msg_namelen;
                    c.name = peer_name(from);
                    it = g_clients.emplace(key, c).first;
                }
                handle(it->second, buf, n);
            } while (at < received);
        }
        tun_flush(); // what the batch left in the run
        // A LAN host's answer to what was just written is often in the
        // device already: sent from here, it waits for no worker's wake-up.
        if (g_tun >= 0 && got > 0)
            lan_pass(*main_batch);
    }
}
