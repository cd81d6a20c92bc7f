// get_local_ip_address over a stand-in OS interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipLiteral.h"
#include "os/communication.h"
#include "os/osInterfaceBase.h"

namespace {

// The AS addresses the OS layer is handed.
struct asContext : osContext {
    uint32_t family = IP_FAMILY_V4;
    uint32_t as_family() override { return family; }
    // Gives the IPv6 address for IP_FAMILY_V6 and the IPv4 one for any other family, so the remote
    // recorded by fakeOs reveals which family was asked for.
    ipAddress as_address(uint32_t f) override
    {
        return ip_lit(f == IP_FAMILY_V6 ? "2001:db8::10" : "198.51.100.10");
    }
};

// Plays back scripted answers and records the arguments of each call, so a test can check the
// questions as well as the result.
struct fakeOs : osInterfaceBase {
    std::vector<ipAddress> answers; // one per call, in order
    std::vector<std::pair<std::string, bool>> calls;
    ipAddress get_local_ip(const std::string &remote, bool refresh) override
    {
        calls.emplace_back(remote, refresh);
        // The call is recorded first, so call number n takes answer n - 1. Calls beyond the script
        // get an unset address instead of reading past the end.
        return calls.size() <= answers.size() ? answers[calls.size() - 1] : ipAddress{};
    }
};

// The first question names no remote and asks for no refresh. Only if it yields no address does a
// second one follow, towards the AS address and with refresh set. A cached IPv6 address is
// returned even when the AS family is IPv4.
TEST(localAddress, CachedAddressElseAskTowardsTheAs)
{
    struct {
        const char *what;
        std::vector<const char *> answers;
        uint32_t as_family;
        const char *result;
        std::vector<std::pair<std::string, bool>> calls;
    } cases[] = {
        {"cached IPv4", {"192.0.2.5"}, 2, "192.0.2.5", {{"", false}}},
        {"cached IPv6", {"2001:db8::5"}, 2, "2001:db8::5", {{"", false}}},
        {"towards the IPv4 AS", {"", "192.0.2.6"}, 2, "192.0.2.6", {{"", false}, {"198.51.100.10", true}}},
        {"towards the IPv6 AS",
         {"", "2001:db8::6"},
         30,
         "2001:db8::6",
         {{"", false}, {"2001:db8::10", true}}},
        {"no answer at all", {"", ""}, 2, "", {{"", false}, {"198.51.100.10", true}}},
    };
    for (auto &c : cases) {
        fakeOs os;
        for (const char *a : c.answers)
            os.answers.push_back(ip_lit(a));
        asContext context;
        context.family = c.as_family;
        os.set_context(&context);
        ipAddress got = get_local_ip_address(&os);
        EXPECT_EQ(ip_to_string(got), c.result) << c.what;
        // Comparing the whole call list also proves that a cached answer causes no second
        // question.
        EXPECT_EQ(os.calls, c.calls) << c.what;
    }
    EXPECT_EQ(get_local_ip_address(nullptr).family, IP_FAMILY_NONE); // no OS interface
}

} // namespace
