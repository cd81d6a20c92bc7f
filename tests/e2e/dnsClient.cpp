// host2ip from the command line, for the DNS client scenario:
//   e2e_dnsClient NAME SERVERS [FAMILY [INTERVAL SLICES]]
// Prints the address, or "FAIL", and the milliseconds the call took.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/dnsHelper.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: e2e_dnsClient NAME SERVERS [FAMILY [INTERVAL SLICES]]\n");
        return 2;
    }
    uint32_t family = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 0;
    waitTimeout wait{100, 10};
    if (argc > 5)
        wait = {static_cast<uint32_t>(std::atoi(argv[4])), static_cast<uint32_t>(std::atoi(argv[5]))};
    ipAddress out{};
    auto t0 = std::chrono::steady_clock::now();
    bool ok = host2ip(argv[1], argv[2], out, family, wait, nullptr);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s %lld\n", ok ? ip_to_string(out).c_str() : "FAIL", static_cast<long long>(ms));
    return ok ? 0 : 1;
}
