// The test gateway's shared pieces: the wire's constants, the options, the
// clients and the functions the files call across (main.cpp describes the
// gateway and its switches).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace gw {

constexpr int HDR = 9;
enum : uint16_t {
    C_DATA = 1,
    C_ERR = 11,
    C_HELO = 14,
    C_R3 = 15,
    C_I1 = 24,
    C_I2 = 25,
    C_I3 = 26,
    C_R1 = 27,
    C_R2 = 28,
    C_CFG = 31,
    C_BUILD = 32,
    C_LOGOUT = 34,
};

extern const EVP_CIPHER *g_aes;
extern EVP_CIPHER *g_rc4;
extern FILE *g_out;
extern std::chrono::steady_clock::time_point g_start;
double now_s();

inline uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// ---- crypto (crypto.cpp) ----

void md5(const uint8_t *d, size_t n, uint8_t out[16]);
void sha1(const uint8_t *d, size_t n, uint8_t out[20]);
void hmac(const EVP_MD *md, const uint8_t *key, int klen, const uint8_t *d, size_t n, uint8_t *out);
bool aes_cbc(const uint8_t key[32], const uint8_t iv[16], uint8_t *buf, int n, bool enc);
bool aes_cbc_to(const uint8_t key[32], const uint8_t iv[16], const uint8_t *in, uint8_t *out, int n,
                bool enc);
void rc4(const uint8_t key[16], uint8_t *buf, int n);
void rc4_to(const uint8_t key[16], const uint8_t *in, uint8_t *out, int n);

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
};
extern options g;

// Data counters (the "stats" lines); the LAN-side thread counts too.
struct dataStats {
    std::atomic<uint64_t> in{0}, out{0}, mismatch{0}, to_tun{0}, from_tun{0}, before_arp{0}, echo{0},
        wrong_mac{0};
};
extern dataStats g_stats;
extern int g_tun;
inline constexpr uint8_t GW_MAC[6] = {0x02, 0x47, 0x57, 0x00, 0x00, 0x01};
inline constexpr uint8_t OTHER_MAC[6] = {0x02, 0x47, 0x57, 0x00, 0x00, 0x99};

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
    uint8_t mac[6]{}; // learnt from any frame
    bool have_mac = false;
    bool arp_answered = false;
    bool arp_requested = false;
    double last_beacon = 0;
    uint8_t vip[4]{}; // the vip its configuration gave
};
// Clients by source address and port (16 address bytes, 2 port bytes).
using clientKey = std::array<uint8_t, 18>;
extern std::map<clientKey, client> g_clients;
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
extern clientsLock g_clients_lock;

clientKey key_of(const sockaddr_storage &a);
std::string peer_name(const sockaddr_storage &a);
extern std::vector<uint8_t> g_assembled;
extern int g_sock;

// ---- the transcript (transcript.cpp) ----

extern size_t g_wire;
void note(const char *dir, const client *c, int cmd, size_t len, const char *extra);
void note_event(const client *c, const char *event);

// ---- packets and answers (framing.cpp) ----

size_t seal(const client &c, uint8_t *out, size_t len, bool trailer);
size_t pack(const client &c, uint16_t cmd, const uint8_t *payload, size_t plen, uint8_t *out, bool use_sa);
long unpack_sa(const client &c, uint8_t *buf, size_t len, bool with_trailer);
long unpack_sa_to(const client &c, const uint8_t *in, size_t len, bool with_trailer, uint8_t *out);
bool header_ok(const uint8_t *buf, long len);
void send_raw(const client &c, const uint8_t *buf, size_t len);
bool muted();
void reply(client &c, const char *step, uint16_t cmd, const uint8_t *payload, size_t plen, bool use_sa,
           const char *extra = "");
bool error_reply(client &c, const char *step, bool use_sa);

// ---- the steps (handshake.cpp, config.cpp) ----

void on_helo(client &c, const uint8_t *p, size_t n);
void on_i1(client &c, const uint8_t *p, size_t n);
void on_i2(client &c, const uint8_t *p, size_t n);
void on_i3(client &c, const uint8_t *p, size_t n);
void on_config(client &c, const uint8_t *p, size_t plen);
void on_build(client &c);
void build_document();

// ---- data frames (dataPath.cpp, lab.cpp, timers.cpp, dispatch.cpp) ----

size_t frame_datagram(const client &c, const uint8_t *frame, size_t n, const uint8_t hop[4], uint8_t *out);
void send_frame(client &c, const uint8_t *frame, size_t n, const uint8_t hop[4], const char *what);
void send_arp(client &c, uint16_t op, const uint8_t *sha, const uint8_t *tha, const uint8_t *tpa,
              const char *what);
std::string ip4_text(const uint8_t *p);
void on_data(client &c, uint8_t *frame, size_t n, const uint8_t hop[4]);
client *client_of_vip(const uint8_t *vip4);
void lab_client_built(client &c);
bool lab_relay(client &from, uint8_t *frame, size_t n);
void lab_listen();
void lab_write_counts(bool now);
void data_timers(bool final_stats = false);
void handle(client &c, uint8_t *buf, size_t len);
bool data_without_lock(client &c, const uint8_t *buf, size_t len);
bool data_ready(const client &c, size_t len);
bool data_opened(client &c, uint8_t *work, long plain, size_t len);

// ---- datagrams opened ahead (openAhead.cpp) ----

// Datagrams of one batch handled together, at most: 32 messages of up to
// 64 coalesced datagrams each.
constexpr size_t RX_ITEMS_MAX = 32 * 64;

// A received datagram; `c` is set when it may be opened ahead of its turn
// (data_ready), `opened` is the result (plain length in `plain`, or -1).
struct rxItem {
    uint8_t *in;
    size_t len;
    client *c;
    uint8_t *plain; // room for len bytes
    long opened;
    unsigned msg; // which message of the batch
};
void open_ahead_start();
void open_ahead(rxItem *items, size_t count);
void open_ahead_stop();

// ---- the LAN side (tunDevice.cpp, lanSide.cpp) ----

// The virtio-net header as the device reads and writes it (host byte order).
struct virtio_net_hdr {
    uint8_t flags, gso_type;
    uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1, VIRTIO_NET_HDR_GSO_NONE = 0, VIRTIO_NET_HDR_GSO_TCPV4 = 1;
extern bool g_tun_vnet;
constexpr size_t VNET = sizeof(virtio_net_hdr);
static_assert(VNET == 10);
int open_tun(const std::string &name);
void tun_write(const uint8_t *ip, size_t n);
void tun_flush();
uint16_t fold(uint32_t sum, const uint8_t *p, size_t n);

constexpr int TUN_BATCH = 32;
constexpr unsigned LAN_WORKERS = 3;
// Segments and bytes of one segmented message, within the kernel's limits.
constexpr int GSO_MAX_SEGMENTS = 64;
constexpr size_t GSO_MAX_BYTES = 60000;

extern std::atomic<bool> g_udp_gso;
extern volatile sig_atomic_t g_quit;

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

bool lan_pass(lanBatch &b);
// The pass may have left packets in the device: its batch was full or
// ended with a large segment.
inline bool lan_left_more(const lanBatch &b)
{
    return b.read == TUN_BATCH || b.large_len > 0;
}
void lan_worker();
// Who reads the device (lanSide.cpp): the main thread, through its epoll
// set (events of the device carry LAN_EVENT), while the traffic is sparse;
// the workers once lan_set_busy(true) hands it to them.
constexpr uint32_t LAN_EVENT = 1;
void lan_watch(int main_ep);
bool lan_busy();
void lan_set_busy(bool busy);
void lan_stop(); // sets g_quit and wakes the sleeping workers

} // namespace gw
