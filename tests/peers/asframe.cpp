// AS framing test peer, written from the wire format alone (OpenSSL for AES).
//
// Usage: peer_asframe [KEY_UP IV_UP KEY_DOWN IV_DOWN]   (hex; up = client to peer)
// Listens on 127.0.0.1 (ephemeral port), prints "PORT <n>" on stdout, serves one
// connection and exits when the client closes it.
//
// Packet: 16-byte header (version 3, command u16, length u16, result u16,
// CRC-32 u32 of the plain data, flags u8 (0x02: byte 12 = length bits 16-23),
// 4 bytes), then the data. Keyed: each direction one continuous AES-256-CBC
// stream; the header is one block, the data is zero-padded to 16.
//
// Commands the peer answers:
//   0x1000-0x1FFF  echo: the same command and data back, result 0 when the
//                  CRC, header and zero padding checked out, else 1
//   0x7001  echo with one data byte flipped after the CRC was computed
//   0x7002  echo whose header goes out in two writes, with a pause of the
//           u32 (big-endian) milliseconds in the data between them
//   0x7003  a packet with the length flag: 65536 + 100 bytes
//   0x7004  first a packet of command 0x7FFF with 40 data bytes, then the echo
//   0x7005  statistics of the packets before it, as text
//   0x7006  header and half of a 64-byte data section, then a pause of the
//           data's u32 milliseconds, then the rest
//   0x7007  a header of version 2
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

uint32_t crc32_of(const uint8_t *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

bool from_hex(const char *s, std::vector<uint8_t> &out, size_t want)
{
    if (std::strlen(s) != want * 2)
        return false;
    out.resize(want);
    for (size_t i = 0; i < want; ++i) {
        unsigned v;
        // NOLINTNEXTLINE(cert-err34-c): two hex digits; the count it returns is checked
        if (std::sscanf(s + 2 * i, "%2x", &v) != 1)
            return false;
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

struct chain {
    EVP_CIPHER_CTX *ctx = nullptr;
    bool on = false;
    bool init(const std::vector<uint8_t> &key, const std::vector<uint8_t> &iv, bool enc)
    {
        ctx = EVP_CIPHER_CTX_new();
        if (!ctx ||
            EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), enc ? 1 : 0) != 1)
            return false;
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        on = true;
        return true;
    }
    // In place; length is a multiple of 16. The context keeps the chain.
    void run(uint8_t *p, size_t n)
    {
        if (!on || n == 0)
            return;
        std::vector<uint8_t> out(n + 16);
        int got = 0;
        EVP_CipherUpdate(ctx, out.data(), &got, p, static_cast<int>(n));
        std::memcpy(p, out.data(), n);
    }
};

int g_fd = -1;
chain g_up, g_down;
unsigned long g_packets = 0, g_crc_errors = 0, g_header_errors = 0, g_last_wire = 0;

bool read_all(uint8_t *p, size_t n)
{
    while (n) {
        ssize_t r = ::recv(g_fd, p, n, 0);
        if (r <= 0) {
            if (r < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_all(const uint8_t *p, size_t n)
{
    while (n) {
        ssize_t r = ::send(g_fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) {
            if (r < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

size_t padded(size_t n)
{
    return g_down.on ? (n + 15) / 16 * 16 : n;
}

// Builds a packet's wire bytes (header then data), enciphered when keyed.
std::vector<uint8_t> build(uint16_t cmd, uint8_t result, const std::vector<uint8_t> &data,
                           bool long_flag = false, int version = 3, int flip = -1)
{
    std::vector<uint8_t> w(16 + padded(data.size()), 0);
    uint32_t len = static_cast<uint32_t>(data.size());
    uint32_t crc = data.empty() ? 0 : crc32_of(data.data(), data.size());
    w[0] = static_cast<uint8_t>(version);
    w[1] = static_cast<uint8_t>(cmd >> 8);
    w[2] = static_cast<uint8_t>(cmd);
    w[3] = static_cast<uint8_t>(len >> 8);
    w[4] = static_cast<uint8_t>(len);
    w[6] = result;
    w[7] = static_cast<uint8_t>(crc >> 24);
    w[8] = static_cast<uint8_t>(crc >> 16);
    w[9] = static_cast<uint8_t>(crc >> 8);
    w[10] = static_cast<uint8_t>(crc);
    if (long_flag) {
        w[11] = 0x02;
        w[12] = static_cast<uint8_t>(len >> 16);
    }
    if (!data.empty())
        std::memcpy(w.data() + 16, data.data(), data.size());
    if (flip >= 0 && static_cast<size_t>(flip) < data.size())
        w[16 + static_cast<size_t>(flip)] ^= 0x40;
    g_down.run(w.data(), w.size());
    return w;
}

uint32_t be32(const std::vector<uint8_t> &d)
{
    return d.size() < 4 ? 0 : (uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3]);
}

void sleep_ms(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5) {
        std::vector<uint8_t> ku, iu, kd, id;
        if (!from_hex(argv[1], ku, 32) || !from_hex(argv[2], iu, 16) || !from_hex(argv[3], kd, 32) ||
            !from_hex(argv[4], id, 16) || !g_up.init(ku, iu, false) || !g_down.init(kd, id, true)) {
            std::fprintf(stderr, "peer_asframe: bad keys\n");
            return 2;
        }
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: peer_asframe [KEY_UP IV_UP KEY_DOWN IV_DOWN]\n");
        return 2;
    }
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&sa), &sl) != 0) {
        std::perror("peer_asframe: listen");
        return 2;
    }
    std::printf("PORT %u\n", ntohs(sa.sin_port));
    std::fflush(stdout);
    g_fd = ::accept(ls, nullptr, nullptr);
    ::close(ls);
    if (g_fd < 0)
        return 2;
    int one = 1;
    setsockopt(g_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    for (;;) {
        uint8_t h[16];
        if (!read_all(h, 16))
            break;
        g_up.run(h, 16);
        bool header_ok =
            h[0] == 3 && h[5] == 0 && h[11] == 0 && h[12] == 0 && h[13] == 0 && h[14] == 0 && h[15] == 0;
        if (h[0] != 3) {
            std::fprintf(stderr, "peer_asframe: version %u, stream lost\n", h[0]);
            g_header_errors++;
            break;
        }
        uint16_t cmd = static_cast<uint16_t>(h[1] << 8 | h[2]);
        uint32_t len = static_cast<uint32_t>(h[3] << 8 | h[4]);
        if (h[11] & 0x02)
            len |= static_cast<uint32_t>(h[12]) << 16;
        uint32_t crc = uint32_t(h[7]) << 24 | uint32_t(h[8]) << 16 | uint32_t(h[9]) << 8 | h[10];
        size_t wire = g_up.on ? (len + 15) / 16 * 16 : len;
        std::vector<uint8_t> data(wire);
        if (wire && !read_all(data.data(), wire))
            break;
        g_up.run(data.data(), wire);
        for (size_t i = len; i < wire; ++i)
            header_ok = header_ok && data[i] == 0; // padding is zero
        data.resize(len);
        bool crc_ok = (len == 0 ? crc == 0 : crc32_of(data.data(), len) == crc);
        if (cmd != 0x7005) { // the statistics request does not count itself
            g_packets++;
            g_last_wire = 16 + wire;
            if (!crc_ok)
                g_crc_errors++;
            if (!header_ok)
                g_header_errors++;
        }

        std::vector<uint8_t> out;
        if (cmd >= 0x1000 && cmd <= 0x1FFF) {
            out = build(cmd, (crc_ok && header_ok) ? 0 : 1, data);
        } else if (cmd == 0x7001) {
            out = build(cmd, 0, data, false, 3, static_cast<int>(data.size() / 2));
        } else if (cmd == 0x7002) {
            out = build(cmd, 0, data);
            if (!write_all(out.data(), 8))
                break;
            sleep_ms(be32(data));
            if (!write_all(out.data() + 8, out.size() - 8))
                break;
            continue;
        } else if (cmd == 0x7003) {
            std::vector<uint8_t> big(65536 + 100);
            for (size_t i = 0; i < big.size(); ++i)
                big[i] = static_cast<uint8_t>(i * 31 + 7);
            out = build(cmd, 0, big, true);
        } else if (cmd == 0x7004) {
            std::vector<uint8_t> other(40, 0xEE);
            out = build(0x7FFF, 0, other);
            std::vector<uint8_t> echo = build(cmd, 0, data);
            out.insert(out.end(), echo.begin(), echo.end());
        } else if (cmd == 0x7005) {
            char text[160];
            std::snprintf(text, sizeof text, "packets=%lu crc_errors=%lu header_errors=%lu last_wire=%lu",
                          g_packets, g_crc_errors, g_header_errors, g_last_wire);
            out = build(cmd, 0, std::vector<uint8_t>(text, text + std::strlen(text)));
        } else if (cmd == 0x7006) {
            std::vector<uint8_t> body(64, 0x5A);
            out = build(cmd, 0, body);
            size_t first = 16 + 32;
            if (!write_all(out.data(), first))
                break;
            sleep_ms(be32(data));
            if (!write_all(out.data() + first, out.size() - first))
                break;
            continue;
        } else if (cmd == 0x7007) {
            out = build(cmd, 0, {}, false, 2);
        } else {
            out = build(cmd, 0, data);
        }
        if (!write_all(out.data(), out.size()))
            break;
    }
    std::fprintf(stderr, "peer_asframe: packets=%lu crc_errors=%lu header_errors=%lu\n", g_packets,
                 g_crc_errors, g_header_errors);
    ::close(g_fd);
    return 0;
}
