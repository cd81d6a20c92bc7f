// The DNS message parsers and the in-place answer builder over arbitrary bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os/dnsHelper.h"
#include "os/dnsMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Also keeps the narrowing to 32 bits below lossless.
    if (size > 4096)
        return 0;
    const uint32_t len = static_cast<uint32_t>(size);
    // An exact-size heap copy, so a read past the end is caught.
    std::unique_ptr<uint8_t[]> msg(new uint8_t[size ? size : 1]);
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size)
        std::memcpy(msg.get(), data, size);

    // Results are ignored here: these calls only have to stay inside the buffer.
    dns_size_plausible(msg.get(), len);
    is_dns_query(msg.get(), len);
    is_dns_answer(msg.get(), len);
    dnsSections s;
    if (dns_section_offsets(msg.get(), len, s) && (s.end > len || s.answer > s.end))
        __builtin_trap();
    std::vector<ipAddress> found;
    get_dns_response_ip(msg.get(), len, found);
    // Zeroed first, so the check of the last byte also holds when the parser writes nothing.
    char name[256] = {};
    uint32_t tc = 0;
    get_dns_request_domain(msg.get(), len, name, tc);
    if (name[255] != 0)
        __builtin_trap();
    // Starts right after the 12-byte DNS header, at an arbitrary place and in the middle. An
    // offset may lie past a short message, so the bounds checks below ask for off < len first.
    for (uint32_t off : {12u, size > 1 ? static_cast<uint32_t>(data[1]) : 0u, len / 2}) {
        uint32_t consumed = 0;
        std::string t = dns_name_to_text(msg.get(), len, off, consumed);
        if (t.size() > DNS_MAX_NAME_TEXT + 1 || (off < len && off + consumed > len))
            __builtin_trap();
        uint32_t n = 0;
        if (off < len && dns_name_length(msg.get() + off, len - off, n) && off + n > len)
            __builtin_trap();
    }
    dns_reply_matches(msg.get(), len, msg.get(), len);

    // Answers built in place, in a buffer of exactly the capacity given.
    if (size >= 2) {
        static const uint16_t types[] = {DNS_TYPE_A, DNS_TYPE_AAAA, DNS_TYPE_PTR, DNS_TYPE_SRV, DNS_TYPE_MX};
        // A first byte of 0x37 (55) gives type A and rcode 3.
        const uint16_t type = types[data[0] % 5];
        const uint8_t rcode = (data[0] >> 4) & 0x0F;
        // Between 0 and 63 spare bytes, so answers that do not fit are tried too.
        const uint32_t capacity = len + (data[size - 1] % 64);
        std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
        std::memcpy(out.get(), data, size);
        ipAddress a{};
        a.family = type == DNS_TYPE_AAAA ? IP_FAMILY_V6 : IP_FAMILY_V4;
        // Up to 79 letters without a dot, so some targets exceed the 63 bytes a DNS label may
        // have: a last byte of 70 gives 70 letters and 6 spare bytes.
        std::string target(data[size - 1] % 80, 'n');
        uint32_t n = 0;
        if (make_dns_response(out.get(), len, n, type, 0x3C000000u, rcode, a, 1, 2, 3, target, capacity) &&
            n > capacity)
            __builtin_trap();
    }
    return 0;
}
