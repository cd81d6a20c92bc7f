// get_local_ip_address over a stand-in OS interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "os/communication.h"
#include "os/osInterfaceBase.h"
#include "ipLiteral.h"

namespace {

struct fakeOs : osInterfaceBase {
    std::vector<ipAddress> answers; // one per call, in order
    std::vector<std::pair<std::string, bool>> calls;
    ipAddress get_local_ip(const std::string &remote, bool refresh) override
    {
        calls.emplace_back(remote, refresh);
        return calls.size() <= answers.size() ? answers[calls.size() - 1] : ipAddress{};
    }
};

TEST(localAddress, CachedAddressElseAskTowardsTheAs)
{
    dataCenter &dc = dataCenter::instance();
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
        {"towards the IPv6 AS", {"", "2001:db8::6"}, 30, "2001:db8::6",
         {{"", false}, {"2001:db8::10", true}}},
        {"no answer at all", {"", ""}, 2, "", {{"", false}, {"198.51.100.10", true}}},
    };
    dc.set_as_address(ip_lit("198.51.100.10"));
    dc.set_as_address(ip_lit("2001:db8::10"));
    for (auto &c : cases) {
        fakeOs os;
        for (const char *a : c.answers)
            os.answers.push_back(ip_lit(a));
        dc.set_as_family(c.as_family);
        controlCenter::instance().set_os(&os);
        ipAddress got = get_local_ip_address();
        controlCenter::instance().set_os(nullptr);
        EXPECT_EQ(ip_to_string(got), c.result) << c.what;
        EXPECT_EQ(os.calls, c.calls) << c.what;
    }
    EXPECT_EQ(get_local_ip_address().family, IP_FAMILY_NONE); // no OS interface
}

} // namespace
