// The gateway configuration from outside input. The first byte picks what the
// rest is: the assembled configuration (4 bytes and a zlib stream), an XML
// document (compressed here first, so the parser sees it), or a header reply
// and chunk replies (a length byte before each) fed to the assembly.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tunnel/gwConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0] % 3;
    const uint8_t *p = data + 1;
    const size_t n = size - 1;
    gwVipConfig c;
    if (mode == 0) {
        std::vector<uint8_t> copy(p, p + n); // exactly the bytes given
        gw_parse_gw_config(copy.data(), static_cast<uint32_t>(n), c);
    } else if (mode == 1) {
        uLongf z = compressBound(n);
        std::vector<uint8_t> a(4 + z);
        if (compress2(a.data() + 4, &z, p, n, 1) != Z_OK)
            std::abort();
        a.resize(4 + z);
        gw_parse_gw_config(a.data(), static_cast<uint32_t>(a.size()), c);
    } else {
        gwConfigHeader h;
        if (n < GW_CONFIG_HEADER_LEN ||
            gw_parse_config_header(p, GW_CONFIG_HEADER_LEN, h) != gatewayResult::ok)
            return 0;
        if (h.total > 65536)
            h.total = 65536; // keep each run small
        gwConfigAssembly a;
        a.start(h);
        size_t at = GW_CONFIG_HEADER_LEN;
        while (at < n && !a.complete()) {
            const size_t len = std::min<size_t>(p[at], n - at - 1);
            std::vector<uint8_t> reply(p + at + 1, p + at + 1 + len);
            const gatewayResult r = a.add_chunk(reply.data(), static_cast<uint32_t>(len));
            if (r != gatewayResult::ok && r != gatewayResult::fail && r != gatewayResult::config)
                std::abort();
            if (a.size() > h.total)
                std::abort();
            at += 1 + len;
        }
        gw_parse_gw_config(a.data(), a.size(), c);
    }
    return 0;
}
