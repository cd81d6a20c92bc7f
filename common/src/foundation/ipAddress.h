#pragma once
// The address value of the daemon: a 32-bit family tag and 16 address bytes.
//
// The family tags are the system's own: 2 for IPv4 and 30 for IPv6. They are
// kept in memory, in files and on the wire; AF_INET6 (10 on Linux) appears
// only where a libc or socket call is made (see ip_family_to_af).

#include <cstddef>
#include <cstdint>
#include <string>

enum : uint32_t {
    IP_FAMILY_NONE = 0,
    IP_FAMILY_V4 = 2,
    IP_FAMILY_V6 = 30,
};

enum : size_t {
    IP_V4_ADDR_LEN = 4,
    IP_V6_ADDR_LEN = 16,
    IP_ADDRESS_TEXT_LEN = 46, // INET6_ADDRSTRLEN
    MAC_ADDR_LEN = 6,
};

struct ipAddress {
    uint32_t family = IP_FAMILY_NONE;
    uint8_t addr[16] = {};

    // Family 2 compares the 4 IPv4 bytes, any other family all 16.
    static bool equal(const ipAddress &a, const ipAddress &b);
    // Zeroes value, then reads IPv4 when a '.' comes before any ':', IPv6 when
    // a ':' comes first. The family stays set when the conversion fails. A
    // null or empty text leaves value unchanged.
    static bool parse(ipAddress &value, const char *text);
    static bool parse(ipAddress &value, const std::string &text) { return parse(value, text.c_str()); }

    // The same as member calls.
    bool equal(const ipAddress &other) const { return equal(*this, other); }
    bool parse(const char *text) { return parse(*this, text); }
    bool parse(const std::string &text) { return parse(*this, text.c_str()); }

    bool operator==(const ipAddress &other) const { return equal(*this, other); }
};

static_assert(sizeof(ipAddress) == 20, "the address value is 20 bytes");

// Whether the value holds an address of a known family (2 or 30).
inline bool ip_is_valid(const ipAddress &value)
{
    return value.family == IP_FAMILY_V4 || value.family == IP_FAMILY_V6;
}
// An IPv4 value of 4 address bytes in network order.
ipAddress ipv4_from_bytes(const void *bytes);
// The first 4 address bytes as one word, kept in network order.
uint32_t ipv4_word(const ipAddress &value);

// The libc family for a system tag (AF_INET, AF_INET6, AF_UNSPEC) and back.
int ip_family_to_af(uint32_t family);
uint32_t ip_family_from_af(int af);

// IPv4 first, then IPv6; neither gives family 0 and zero bytes.
ipAddress ip_address_from_text(const char *text);
inline ipAddress ip_address_from_text(const std::string &text)
{
    return ip_address_from_text(text.c_str());
}

// Address bytes as text; families other than 2 and 30 give "".
std::string ip_address_to_string(const uint8_t *addr, uint32_t family);

// The address value as text ("" for families other than 2 and 30).
std::string ip_to_string(const ipAddress &value);
// False for a null or empty text, else ipAddress::parse. Both argument orders
// are offered because callers name them both ways.
bool ip_from_string(ipAddress &out, const char *text);
inline bool ip_from_string(ipAddress &out, const std::string &text)
{
    return ip_from_string(out, text.c_str());
}
inline bool ip_from_string(const char *text, ipAddress &out)
{
    return ip_from_string(out, text);
}
inline bool ip_from_string(const std::string &text, ipAddress &out)
{
    return ip_from_string(out, text.c_str());
}

// The mask of a prefix length (zero value with family 0 when out of range).
ipAddress netmask_from_prefix(uint32_t prefix, uint32_t family);
// Set bits of a mask (IPv6: the second half counts only when the first is full).
uint32_t prefix_from_netmask(const ipAddress &mask);

// Whether `value` lies in the network `net`/`mask`: the same family (2 or 30)
// as `net`, and equal to it in every address bit the mask sets (the mask's
// own family tag is not looked at).
bool ip_in_subnet(const ipAddress &value, const ipAddress &net, const ipAddress &mask);

// IPv4 <-> the IPv6 address 2001:db8:0:ffff::/96 with the IPv4 address last.
ipAddress ipv4_to_embedded_ipv6(const ipAddress &value);
ipAddress embedded_ipv6_to_ipv4(const ipAddress &value);

// Bucket of an address and a port (network order as stored) in a table of
// bucket_count buckets (a power of two).
uint32_t ip_port_hash(const ipAddress &value, uint16_t port, uint32_t bucket_count);

// Whether a 6-byte hardware address is all zero.
bool is_zero_mac(const uint8_t *mac);

// Checksums and the Ethernet/IP/UDP/ICMP frame builders.
#include "foundation/ipFrame.h"
