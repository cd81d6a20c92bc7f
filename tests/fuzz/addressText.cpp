// Address texts as the daemon reads them from files and settings: a single
// address, an address list, a DNS server list. What parses prints back to a
// text that parses to the same address.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/ipAddress.h"
#include "os/dnsHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    ipAddress a{};
    if (ipAddress::parse(a, text) && ip_is_valid(a)) {
        ipAddress back{};
        if (!ipAddress::parse(back, ip_to_string(a)) || !ipAddress::equal(a, back))
            std::abort();
    }
    ipAddress b = ip_address_from_text(text);
    if (b.family != IP_FAMILY_NONE && !ip_is_valid(b))
        std::abort();
    std::vector<ipAddress> list;
    parse_ip_list(text, list);
    for (const ipAddress &x : list)
        if (!ip_is_valid(x))
            std::abort();
    for (const std::string &item : split_dns_list(text))
        if (item.empty() || item.find(',') != std::string::npos)
            std::abort();
    return 0;
}
