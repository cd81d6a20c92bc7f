// The device log-on request text and the reading of its reply.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

#include "control/asDeviceLogon.h"
#include "control/asHandshake.h"

namespace {

// A request without the optional parts: aux_auth_mode, aux_auth_value and network_id keep their
// defaults, which the first expected text shows as mode 0 and two missing keys.
deviceLogonRequest base_request()
{
    deviceLogonRequest r;
    r.machine_id = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    r.osver = "Linux 6.1";
    r.name = "alice-pc";
    r.x64 = true;
    r.sgeo = 7;
    r.devid = "";
    r.device_class = 196673;
    r.version = "3.0.0.1839";
    return r;
}

TEST(deviceLogon, RequestKeysInTheirFixedOrder)
{
    deviceLogonRequest r = base_request();
    // The whole text is compared, so a moved key or an added space fails. An empty devid is still
    // written, whereas auxAuthValue and networkid appear only in the second text, where they are
    // set.
    EXPECT_EQ(device_logon_text(device_logon_object(r)),
              R"({"machineId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","osver":"Linux 6.1","name":"alice-pc",)"
              R"("X64":true,"sgeo":7,"devid":"","deviceClass":196673,"auxAuthMode":0,"lang":"en",)"
              R"("version":"3.0.0.1839"})");
    r.aux_auth_mode = 2;
    r.aux_auth_value = "123456";
    r.network_id = "net-1";
    FJson o = device_logon_object(r);
    o["osHook"] = "added by the OS"; // members the OS hook adds go last
    EXPECT_EQ(
        device_logon_text(o),
        R"({"machineId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","osver":"Linux 6.1","name":"alice-pc",)"
        R"("X64":true,"sgeo":7,"devid":"","deviceClass":196673,"auxAuthMode":2,"auxAuthValue":"123456",)"
        R"("lang":"en","version":"3.0.0.1839","networkid":"net-1","osHook":"added by the OS"})");
}

// "as.example" is the host passed along with the reply; it comes back as the api_gw_info domain
// when the reply names none.
int parse(const std::string &text, deviceLogonReply &out)
{
    return parse_device_logon_reply(text.data(), text.size(), "as.example", out);
}

TEST(deviceLogon, ReplyValuesAndDefaults)
{
    deviceLogonReply r;
    ASSERT_EQ(
        parse(R"({"devid":"dev-1","devdomain":"alice-pc","userid":"u1","ticket":"t1","vip":7,)"
              R"("feature":3,"nation":86,"sgeo_update":true,"smartnode":1,)"
              R"("gw":{"ip":"10.200.0.1","port":4500},)"
              R"("subnet":[{"net":"192.168.5.0","mask":"255.255.255.0"},{"net":"x","mask":"255.0.0.0"},)"
              R"(7,{"net":"fd00::","mask":"ffff::"}],"lc_info":{"lc_key":"k"}})",
              r),
        LR_OK);
    EXPECT_EQ(r.devid, "dev-1");
    EXPECT_EQ(r.devdomain, "alice-pc");
    EXPECT_EQ(r.ticket_md5.size(), 32u);
    EXPECT_EQ(r.ticket_md5, "83f1535f99ab0bf4e9d02dfd85d3e3f7"); // md5sum of "t1"
    EXPECT_EQ(r.vip, 7u);
    EXPECT_EQ(r.feature, 3u);
    EXPECT_EQ(r.nation, 86u);
    EXPECT_TRUE(r.sgeo_update);
    EXPECT_TRUE(r.smartnode);
    // A missing partner_feature reads as all ones, which keeps it apart from the explicit 0 in the
    // second reply.
    EXPECT_EQ(r.partner_feature, 0xFFFFFFFFu);
    EXPECT_EQ(r.gw_ip, "10.200.0.1");
    EXPECT_EQ(ntohs(r.gw_port), 4500);
    // 60 stands in for a missing tuntimeout, and also for the explicit 0 in the second reply.
    EXPECT_EQ(r.tuntimeout, 60u);
    ASSERT_TRUE(r.has_subnet);
    ASSERT_EQ(r.subnets.size(), 2u); // the element with a bad net and the number are skipped
    EXPECT_EQ(ip_to_string(r.subnets[1].net), "fd00::");
    EXPECT_TRUE(r.has_lc_info);
    EXPECT_EQ(r.api_gw_info.get("domain").asString(), "as.example");

    ASSERT_EQ(
        parse(R"({"partner_feature":0,"gw":{"port":70000,"tuntimeout":0},"api_gw_info":{"domain":"gw"}})", r),
        LR_OK);
    EXPECT_EQ(r.partner_feature, 0u);
    // A port above 16 bits is not refused but cut to its low half: 70000 becomes 4464.
    EXPECT_EQ(ntohs(r.gw_port), 70000 & 0xFFFF);
    EXPECT_EQ(r.tuntimeout, 60u);
    EXPECT_EQ(r.api_gw_info.get("domain").asString(), "gw");
    // The same reply object is parsed into twice, so these checks show that values of the first
    // reply do not linger when the second one omits them.
    EXPECT_EQ(r.devid, "");
    EXPECT_EQ(r.ticket_md5, "");
    EXPECT_FALSE(r.has_subnet);
    EXPECT_FALSE(r.has_lc_info);
}

TEST(deviceLogon, WrongTypesEndWithFive)
{
    // A missing key takes its default, but a present key of the wrong type fails the whole reply.
    // The subnet array is more lenient, as its bad elements are merely skipped. Note that true is
    // refused for the number vip, while the number 1 was accepted for smartnode.
    const char *cases[] = {
        R"({"nation":"x"})",
        R"({"devid":1})",
        R"({"vip":true})",
        R"({"sgeo_update":"yes"})",
        R"({"gw":"10.0.0.1"})",
        R"({"gw":{"port":"4500"}})",
        R"({"gw":{"ip":[1]}})",
        R"({"lc_info":[]})",
        R"({"partner_feature":{}})",
        R"(["devid"])",
        R"(not json)",
        R"()",
    };
    for (const char *c : cases) {
        deviceLogonReply r;
        EXPECT_EQ(parse(c, r), LR_BAD_REPLY) << c;
    }
}

} // namespace
