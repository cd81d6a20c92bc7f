/*
 * Converts IP addresses between text, raw bytes and libc families, and does the mask, subnet,
 * embedding and hash-bucket arithmetic on them. The family tag decides how many of the 16 address
 * bytes count, and those bytes stay in network order throughout. Text passes through inet_pton and
 * inet_ntop, which is where tags give way to AF_ values. No state is kept between calls, and a
 * failed conversion shows as false, an empty string or a value of family 0.
 */
#include "foundation/ipAddress.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

namespace {

constexpr uint32_t GOLDEN_RATIO = 0x9E3779B9u;
constexpr uint32_t HASH_INIT = 59;

// The embedding prefix 2001:db8:0:ffff::/96.
constexpr uint8_t EMBED_PREFIX[12] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0xff, 0xff, 0, 0, 0, 0};

// Bob Jenkins' 96-bit mix (lookup2); returns c.
uint32_t mix96(uint32_t a, uint32_t b, uint32_t c)
{
    a -= b;
    a -= c;
    a ^= (c >> 13);
    b -= c;
    b -= a;
    b ^= (a << 8);
    c -= a;
    c -= b;
    c ^= (b >> 13);
    a -= b;
    a -= c;
    a ^= (c >> 12);
    b -= c;
    b -= a;
    b ^= (a << 16);
    c -= a;
    c -= b;
    c ^= (b >> 5);
    a -= b;
    a -= c;
    a ^= (c >> 3);
    b -= c;
    b -= a;
    b ^= (a << 10);
    c -= a;
    c -= b;
    c ^= (b >> 15);
    return c;
}

// memcpy lets p have any alignment. The word keeps the bytes in memory order, so hashes built on
// it differ between little-endian and big-endian hosts.
uint32_t load_word(const uint8_t *p)
{
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

unsigned popcount8(uint8_t b)
{
    return static_cast<unsigned>(__builtin_popcount(b));
}

} // namespace

bool ipAddress::equal(const ipAddress &a, const ipAddress &b)
{
    if (&a == &b)
        return true;
    if (a.family != b.family)
        return false;
    size_t n = a.family == IP_FAMILY_V4 ? IP_V4_ADDR_LEN : IP_V6_ADDR_LEN;
    return std::memcmp(a.addr, b.addr, n) == 0;
}

bool ipAddress::parse(ipAddress &value, const char *text)
{
    if (text == nullptr || *text == '\0')
        return false;
    // inet_pton fills just 4 bytes for IPv4, so clearing first keeps an older IPv6 address from
    // showing through in the other 12.
    value = ipAddress{};
    const char *p = text;
    while (*p != '\0' && *p != '.' && *p != ':')
        ++p;
    if (*p == '.') {
        value.family = IP_FAMILY_V4;
        return inet_pton(AF_INET, text, value.addr) == 1;
    }
    if (*p == ':') {
        value.family = IP_FAMILY_V6;
        return inet_pton(AF_INET6, text, value.addr) == 1;
    }
    value.family = IP_FAMILY_NONE;
    return false;
}

int ip_family_to_af(uint32_t family)
{
    switch (family) {
    case IP_FAMILY_V4:
        return AF_INET;
    case IP_FAMILY_V6:
        return AF_INET6;
    default:
        return AF_UNSPEC;
    }
}

uint32_t ip_family_from_af(int af)
{
    switch (af) {
    case AF_INET:
        return IP_FAMILY_V4;
    case AF_INET6:
        return IP_FAMILY_V6;
    default:
        return IP_FAMILY_NONE;
    }
}

ipAddress ip_address_from_text(const char *text)
{
    ipAddress v;
    if (text == nullptr)
        return v;
    if (inet_pton(AF_INET, text, v.addr) == 1) {
        v.family = IP_FAMILY_V4;
        return v;
    }
    // Start the second attempt from a zero value, whatever the first one did to the bytes.
    v = ipAddress{};
    if (inet_pton(AF_INET6, text, v.addr) == 1) {
        v.family = IP_FAMILY_V6;
        return v;
    }
    return ipAddress{};
}

std::string ip_address_to_string(const uint8_t *addr, uint32_t family)
{
    int af = ip_family_to_af(family);
    if (addr == nullptr || af == AF_UNSPEC)
        return std::string();
    char buf[IP_ADDRESS_TEXT_LEN];
    if (inet_ntop(af, addr, buf, sizeof buf) == nullptr)
        return std::string();
    return std::string(buf);
}

std::string ip_to_string(const ipAddress &value)
{
    return ip_address_to_string(value.addr, value.family);
}

bool ip_from_string(ipAddress &out, const char *text)
{
    if (text == nullptr || *text == '\0')
        return false;
    return ipAddress::parse(out, text);
}

ipAddress netmask_from_prefix(uint32_t prefix, uint32_t family)
{
    ipAddress m;
    if (family == IP_FAMILY_V6 && prefix <= 128) {
        m.family = IP_FAMILY_V6;
        uint32_t full = prefix / 8;
        std::memset(m.addr, 0xFF, full);
        // Fill the byte the prefix ends in. For /61, full is 7 and 5 bits remain, so byte 7
        // becomes 0xFF << 3, cut to 0xF8. For /128, full is 16 and this test keeps the write
        // inside the array.
        if (prefix % 8 != 0)
            m.addr[full] = static_cast<uint8_t>(0xFFu << (8 - prefix % 8));
    } else if (family == IP_FAMILY_V4 && prefix <= 32) {
        m.family = IP_FAMILY_V4;
        // A 32-bit shift by 32 is undefined, so prefix 0 is handled apart. For /20 the shift is
        // 12, giving 0xFFFFF000, or 255.255.240.0.
        uint32_t host = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
        uint32_t net = htonl(host);
        std::memcpy(m.addr, &net, sizeof net);
    }
    return m;
}

uint32_t prefix_from_netmask(const ipAddress &mask)
{
    uint32_t bits = 0;
    if (mask.family == IP_FAMILY_V4) {
        for (size_t i = 0; i < 4; ++i)
            bits += popcount8(mask.addr[i]);
    } else if (mask.family == IP_FAMILY_V6) {
        for (size_t i = 0; i < 8; ++i)
            bits += popcount8(mask.addr[i]);
        if (bits == 64)
            for (size_t i = 8; i < 16; ++i)
                bits += popcount8(mask.addr[i]);
    }
    return bits;
}

ipAddress ipv4_to_embedded_ipv6(const ipAddress &value)
{
    if (value.family != IP_FAMILY_V4)
        return value;
    ipAddress v;
    v.family = IP_FAMILY_V6;
    std::memcpy(v.addr, EMBED_PREFIX, sizeof EMBED_PREFIX);
    std::memcpy(v.addr + 12, value.addr, 4);
    return v;
}

ipAddress embedded_ipv6_to_ipv4(const ipAddress &value)
{
    if (value.family != IP_FAMILY_V6)
        return value;
    ipAddress v;
    v.family = IP_FAMILY_V4;
    // The leading 12 bytes are not compared with EMBED_PREFIX; the caller has to know that the
    // address is an embedded one.
    std::memcpy(v.addr, value.addr + 12, 4);
    return v;
}

uint32_t ip_port_hash(const ipAddress &value, uint16_t port, uint32_t bucket_count)
{
    uint32_t h;
    if (value.family == IP_FAMILY_V4) {
        h = load_word(value.addr);
    } else {
        uint32_t w0 = load_word(value.addr), w1 = load_word(value.addr + 4);
        uint32_t w2 = load_word(value.addr + 8), w3 = load_word(value.addr + 12);
        // The first two words are folded into one before the golden ratio is
        // added, as a three-word hash of (w0 ^ w1, w2, w3) does.
        h = mix96((w0 ^ w1) + GOLDEN_RATIO, w2 + GOLDEN_RATIO, w3 + HASH_INIT);
    }
    // The port enters in a second mix, so one address spreads over many buckets. An IPv4 word
    // skips the first mix and arrives here directly.
    uint32_t hash = mix96(h + GOLDEN_RATIO, static_cast<uint32_t>(port) + GOLDEN_RATIO, HASH_INIT);
    // The mask replaces a modulo and needs a power of two: 1024 buckets give & 1023, a bucket from
    // 0 to 1023.
    return hash & (bucket_count - 1);
}

ipAddress ipv4_from_bytes(const void *bytes)
{
    ipAddress a{};
    a.family = IP_FAMILY_V4;
    std::memcpy(a.addr, bytes, IP_V4_ADDR_LEN);
    return a;
}

uint32_t ipv4_word(const ipAddress &value)
{
    uint32_t w;
    std::memcpy(&w, value.addr, sizeof w);
    return w;
}

bool is_zero_mac(const uint8_t *mac)
{
    if (mac == nullptr)
        return true;
    for (size_t i = 0; i < MAC_ADDR_LEN; ++i)
        if (mac[i] != 0)
            return false;
    return true;
}

bool ip_in_subnet(const ipAddress &value, const ipAddress &net, const ipAddress &mask)
{
    // Without the validity test, two values of family 0 would count as the same family.
    if (!ip_is_valid(value) || value.family != net.family)
        return false;
    const size_t n = value.family == IP_FAMILY_V4 ? IP_V4_ADDR_LEN : IP_V6_ADDR_LEN;
    for (size_t i = 0; i < n; ++i)
        if ((value.addr[i] & mask.addr[i]) != (net.addr[i] & mask.addr[i]))
            return false;
    return true;
}
