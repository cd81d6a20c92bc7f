#pragma once
// DNS message layout (RFC 1035) and a bounds-checked reader over a message.
//
// Header, 12 bytes, big-endian: ID, flags, QDCOUNT, ANCOUNT, NSCOUNT, ARCOUNT.
// Question: name, QTYPE, QCLASS. Resource record: name, TYPE, CLASS, TTL (32),
// RDLENGTH, RDATA. Names are labels (length byte up to 63, then the bytes),
// ending with a zero byte or a 2-byte compression pointer (top bits 11).

#include <cstddef>
#include <cstdint>

constexpr uint32_t DNS_HEADER_LEN = 12;
constexpr uint32_t DNS_OFF_ID = 0;
constexpr uint32_t DNS_OFF_FLAGS = 2;
constexpr uint32_t DNS_OFF_QDCOUNT = 4;
constexpr uint32_t DNS_OFF_ANCOUNT = 6;
constexpr uint32_t DNS_OFF_NSCOUNT = 8;
constexpr uint32_t DNS_OFF_ARCOUNT = 10;
constexpr uint32_t DNS_QUESTION_FIXED_LEN = 4; // QTYPE, QCLASS
constexpr uint32_t DNS_RR_FIXED_LEN = 10;      // TYPE, CLASS, TTL, RDLENGTH
constexpr uint32_t DNS_MAX_LABEL = 63;
constexpr uint32_t DNS_MAX_NAME_TEXT = 255;
constexpr uint8_t DNS_POINTER_MARK = 0xC0;
constexpr uint16_t DNS_NAME_POINTER_QUESTION = 0xC00C; // points at offset 12
constexpr uint32_t DNS_MAX_POINTER_JUMPS = 128;
constexpr uint32_t DNS_UDP_MESSAGE_MAX = 512;

// Flag bits (the 16-bit flags word).
constexpr uint16_t DNS_FLAG_QR = 0x8000;
constexpr uint16_t DNS_FLAG_RD = 0x0100;
constexpr uint16_t DNS_FLAG_RA = 0x0080;
constexpr uint16_t DNS_RCODE_MASK = 0x000F;

enum dnsType : uint16_t {
    DNS_TYPE_A = 1,
    DNS_TYPE_CNAME = 5,
    DNS_TYPE_PTR = 12,
    DNS_TYPE_MX = 15,
    DNS_TYPE_AAAA = 28,
    DNS_TYPE_SRV = 33,
};
constexpr uint16_t DNS_CLASS_IN = 1;

// Reads big-endian fields; every read is checked against the end.
class dnsCursor {
public:
    dnsCursor(const uint8_t *data, size_t length, size_t pos = 0)
        : m_data(data), m_len(data ? length : 0), m_pos(pos)
    {}
    size_t pos() const { return m_pos; }
    size_t remaining() const { return m_pos <= m_len ? m_len - m_pos : 0; }
    bool skip(size_t n)
    {
        if (n > remaining())
            return false;
        m_pos += n;
        return true;
    }
    bool u8(uint8_t &v)
    {
        if (remaining() < 1)
            return false;
        v = m_data[m_pos++];
        return true;
    }
    bool u16(uint16_t &v)
    {
        if (remaining() < 2)
            return false;
        v = static_cast<uint16_t>(m_data[m_pos] << 8 | m_data[m_pos + 1]);
        m_pos += 2;
        return true;
    }

private:
    const uint8_t *m_data;
    size_t m_len;
    size_t m_pos;
};

inline uint16_t dns_get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline void dns_put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
