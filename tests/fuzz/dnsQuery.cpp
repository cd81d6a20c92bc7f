// The DNS client's query building: any host text gives a query that fits its
// buffer and DNS's name limit, or a refusal; never a byte written outside.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "os/dnsHelper.h"
#include "os/dnsMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks a buffer size around the limits, the rest is the name.
    const uint32_t capacity = 16 + uint32_t(data[0]) * 2; // 16 .. 526
    const std::string host(reinterpret_cast<const char *>(data + 1), size - 1);

    // Exactly `capacity` bytes on the heap: a write past them is reported.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[capacity]);
    uint32_t length = 0;
    if (build_dns_query(host, DNS_TYPE_A, buf.get(), capacity, length)) {
        const uint32_t name = length - DNS_HEADER_LEN - DNS_QUESTION_FIXED_LEN;
        if (length > capacity || length < DNS_HEADER_LEN + 1 + DNS_QUESTION_FIXED_LEN ||
            name > DNS_MAX_NAME_WIRE || buf[DNS_HEADER_LEN + name - 1] != 0)
            std::abort();
        // The labels end exactly at the closing zero.
        uint32_t pos = 0;
        while (buf[DNS_HEADER_LEN + pos] != 0) {
            const uint8_t label = buf[DNS_HEADER_LEN + pos];
            if (label > DNS_MAX_LABEL || pos + 1 + label >= name)
                std::abort();
            pos += 1 + label;
        }
        if (pos + 1 != name)
            std::abort();
    }
    std::unique_ptr<uint8_t[]> room(new uint8_t[capacity]);
    uint32_t n = 0;
    if (encode_dns_name(room.get(), capacity, host.c_str(), n) == 0 && (n > capacity || n == 0))
        std::abort();
    return 0;
}
