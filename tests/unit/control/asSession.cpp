// The AS session without a connection: the reader's silence rule, the map of
// refused first switches, one message at a time through the handler's
// dispatch (well-formed, refused and malformed), and AS objects to records.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "control/asSessionState.h"
#include "control/controlTimers.h"
#include "control/dataCenter.h"
#include "control/serverInterface.h"
#include "controlParts.h"
#include "pevents.h"

namespace {

// Every case works on this one process-wide instance, so a value left by one case is still there
// for the next. That is why the cases set the fields they read before they feed a message.
dataCenter &dc()
{
    return dataCenter::instance();
}

// The handler's dispatch of one message, as the handler thread calls it.
struct session : processSession {
    // An auto-reset event that starts unsignalled: a successful wait takes the signal away again.
    pevent *broken = CreateEvent(false, false);
    session() { set_broken_event(broken); }
    ~session() override
    {
        // The handler is detached before the event goes, since the base class is destroyed after
        // this body and must not hold a pointer to a destroyed event.
        set_broken_event(nullptr);
        DestroyEvent(broken);
    }
    bool feed(uint16_t command, uint16_t result, const std::string &data, uint32_t &reason)
    {
        // The payload goes in with its byte count, so the handler gets no promise of a terminating
        // zero. The return value says whether the session goes on; `reason` is the caller's
        // variable and the cases start it at 0.
        return _process_message(command, result, reinterpret_cast<const uint8_t *>(data.data()),
                                uint32_t(data.size()), reason);
    }
    // A zero timeout makes this a poll. Because the event resets itself, a second call after one
    // signal gives false, so a case may ask only once per message.
    bool signalled() { return WaitForEvent(broken, 0) == 0; }
};

// A function that returns a value cannot use ASSERT_TRUE, so a text that does not parse is
// reported and the caller still goes on with whatever `v` holds.
FJson parse(const std::string &text)
{
    FJson v;
    FJsonReader r;
    EXPECT_TRUE(r.parse(text, v)) << text;
    return v;
}

} // namespace

TEST(asSession, SilenceRule)
{
    using controlTimers::as_silence;
    using controlTimers::asSilence;
    // An arbitrary non-zero start, so that the rule has to work on the difference of the two times
    // and not on the second one alone.
    const uint64_t last = 5000000;
    // The rows sit on both sides of each limit, and both limits are inclusive: 29999 ms is still
    // none and 30000 is keepalive, 89999 is still keepalive and 90000 is dead.
    struct row {
        uint64_t after_ms;
        asSilence want;
    } rows[] = {{0, asSilence::none},          {29999, asSilence::none},      {30000, asSilence::keepalive},
                {33000, asSilence::keepalive}, {89999, asSilence::keepalive}, {90000, asSilence::dead},
                {500000, asSilence::dead}};
    for (const row &r : rows)
        EXPECT_EQ(as_silence(last, last + r.after_ms), r.want) << r.after_ms;
}

TEST(asSession, RefusedFirstSwitchReasons)
{
    // Pairs of AS result and disconnect reason. Several results may share a reason (200 and 209
    // both give 5), and a result without a reason of its own, such as 999, gives 0.
    const uint32_t rows[][2] = {{200, 5},  {209, 5},  {201, 6}, {202, 0}, {211, 0}, {212, 0}, {203, 10},
                                {204, 17}, {205, 11}, {206, 7}, {207, 8}, {208, 9}, {210, 9}, {213, 20},
                                {214, 21}, {215, 21}, {2, 20},  {1, 0},   {999, 0}};
    for (const auto &r : rows)
        EXPECT_EQ(serverInterface::asErrorToReason(r[0]), r[1]) << r[0];
}

TEST(asSession, MessagesEndOrKeepTheSession)
{
    // One message for each row. `first_switch` decides what a refused command 6 means: result 204
    // on the first switch ends the session with reason 17, while 205 on a later one leaves the
    // reason at 0 although the map has 11 for it. `reason_out` and `reason_recorded` are separate
    // paths: command 13 fills only the central state and signals the event, command 8 fills only
    // the handler's reason.
    struct row {
        uint16_t command;
        uint16_t result;
        const char *data;
        bool first_switch;
        bool goes_on;
        uint32_t reason_out;      // the handler's reason
        uint32_t reason_recorded; // in the central state afterwards
        bool signalled;
    } rows[] = {
        {8, 0, R"({"reason":1})", false, false, 13, 0, false},
        {8, 0, R"({"reason":2})", false, false, 12, 0, false},
        {8, 0, R"({"reason":3})", false, false, 14, 0, false},
        {8, 0, R"({"reason":9})", false, false, 3, 0, false},
        {8, 5, R"({"reason":1})", false, false, 3, 0, false}, // no members with a result
        {13, 0, R"({"dtype":2})", false, false, 0, 16, true},
        {16, 0, "", false, true, 0, 18, true},
        {6, 204, "", true, false, 17, 0, false},
        {6, 202, "", true, false, 0, 0, false},
        {6, 210, "", true, false, 9, 0, false},
        {6, 205, "", false, false, 0, 0, false}, // the user's switch refused
        // Dropped: malformed, wrong member types, results without members.
        {8, 0, R"({"reason":"x"})", false, true, 0, 0, false},
        {8, 0, "not json", false, true, 0, 0, false},
        {8, 0, "[1]", false, true, 0, 0, false},
        {7, 0, R"({"status":"online","vip":"10.8.0.5","dtype":"a"})", false, true, 0, 0, false},
        {7, 0, R"({"status":"online","vip":5,"dtype":1})", false, true, 0, 0, false},
        {13, 0, R"({"dtype":"x"})", false, true, 0, 0, false},
        {14, 0, R"({"type":"x"})", false, true, 0, 0, false},
        {17, 0, R"({"lc_port":"x"})", false, true, 0, 0, false},
        // A first switch that cannot be applied ends the log-on (reason 3);
        // a later one is dropped alone.
        {6, 0, R"({"netid":"n1","algo_level":{"x":1}})", true, false, 3, 0, false},
        {6, 0, "not json", true, false, 3, 0, false},
        {6, 0, R"({"netid":"n1","algo_level":{"x":1}})", false, true, 0, 0, false},
        {5, 0, R"({"networks":[{"id":5}]})", false, true, 0, 0, false},
        {10, 1, R"({"wanip":"1.2.3.4"})", false, true, 0, 0, false},
        {9, 0, "{}", false, true, 0, 0, false},
        {12, 0, "\x01\x02", false, true, 0, 0, false},
        {4, 0, "", false, true, 0, 0, false},
        {99, 0, "", false, true, 0, 0, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.command) + "/" + std::to_string(r.result) + " " + r.data);
        // A fresh session for each row, so neither the event nor the first-switch flag carries
        // over from the row before.
        session s;
        // The central state outlives the session and keeps a reason once recorded, so without this
        // the rows after command 13 would still read 16.
        dc().set_disconnect_reason(0);
        s.set_first_switch(r.first_switch);
        uint32_t reason = 0;
        EXPECT_EQ(s.feed(r.command, r.result, r.data, reason), r.goes_on);
        EXPECT_EQ(reason, r.reason_out);
        EXPECT_EQ(dc().get_disconnect_reason(), r.reason_recorded);
        EXPECT_EQ(s.signalled(), r.signalled);
    }
    dc().set_disconnect_reason(0);
}

TEST(asSession, RecordedReasonStays)
{
    session s;
    dc().set_disconnect_reason(0);
    uint32_t reason = 0;
    // Command 13 records 16. Command 16 would record 18 on a clean state, as the table above
    // shows, but here it finds a reason in place and must leave it.
    s.feed(13, 0, R"({"dtype":1})", reason);
    s.feed(16, 0, "", reason);
    EXPECT_EQ(dc().get_disconnect_reason(), 16u);
    dc().set_disconnect_reason(0);
}

TEST(asSession, PublicAddressOnlyWithResultZero)
{
    session s;
    // Port 0 is the known start value, so the refused message below can be seen to have stored
    // nothing.
    dc().set_public_address(ipAddress{}, 0);
    uint32_t reason = 0;
    s.feed(10, 3, R"({"wanip":"198.51.100.7","wanport":4000})", reason);
    EXPECT_EQ(dc().get_own().public_port, 0);
    s.feed(10, 0, R"({"wanip":"198.51.100.7","wanport":4000})", reason);
    EXPECT_EQ(ip_to_string(dc().get_own().public_address), "198.51.100.7");
    // The port is kept in network byte order, hence the comparison with htons(4000) and not with
    // 4000.
    EXPECT_EQ(dc().get_own().public_port, htons(4000));
}

TEST(asSession, NetworkPushReplacesTheList)
{
    session s;
    uint32_t reason = 0;
    // Three entries with two distinct ids: the second "n1" must not replace the name "A" of the
    // first, so two records remain. "n2" shows that an id alone is enough for an entry.
    s.feed(
        5, 0,
        R"({"networks":[{"userid":"u1","id":"n1","name":"A","ad":true,"ad_suffix":"corp.example"},{"id":"n1","name":"dup"},{"id":"n2"}]})",
        reason);
    networkRecord n;
    ASSERT_TRUE(as_find_network(dc(), "n1", n));
    EXPECT_EQ(n.name, "A");
    EXPECT_TRUE(n.ad);
    EXPECT_EQ(n.ad_suffix, "corp.example");
    EXPECT_EQ(dc().get_networks().size(), 2u);
    // A refused list changes nothing.
    s.feed(5, 3, "", reason);
    EXPECT_EQ(dc().get_networks().size(), 2u);
    // An id that is not in the pushed list is answered with 11.
    EXPECT_EQ(s.switch_network("nope"), 11);
}

TEST(asSession, DeviceObjects)
{
    deviceInfo d;
    // The object has an empty id and deviceClass 0, so both fields have to be filled from other
    // members.
    serverInterface::_parse_device_info(
        parse(
            R"({"id":"","domain":"bob-pc","name":"BOB-PC","vip":"10.8.0.5","feature":1,"deviceClass":0,"os":7,
                  "ad_option":{"priority":5,"weight":50,"port":3389},
                  "dlk":{"pubip":"198.51.100.1","pubport":1,"privip":"192.168.1.5","privport":1}})"),
        DEVICE_TYPE_DEVICE, "corp.example", d);
    // The empty id is replaced by the domain name.
    EXPECT_EQ(d.id, "bob-pc");
    EXPECT_EQ(ip_to_string(d.vip), "10.8.0.5");
    // With deviceClass 0 the value of `os`, 7, is taken.
    EXPECT_EQ(d.device_class, 7u);
    // Port 1 in network order is the bytes 0 and 1. Comparing the memory makes the check hold on
    // hosts of either byte order.
    const uint8_t one_network_order[2] = {0, 1};
    EXPECT_EQ(std::memcmp(&d.pub_port, one_network_order, 2), 0);
    EXPECT_EQ(std::memcmp(&d.priv_port, one_network_order, 2), 0);
    EXPECT_EQ(d.ad_flag, 1);
    // Built from `name` and the suffix with the case kept; `domain` would have given "bob-pc".
    EXPECT_EQ(d.ad_domain, "BOB-PC.corp.example");
    EXPECT_EQ(d.ad_port, 3389u);
    EXPECT_EQ(d.feature, 1u);

    // Without a directory suffix the bit goes.
    deviceInfo e;
    serverInterface::_parse_device_info(parse(R"({"id":"x","feature":3})"), DEVICE_TYPE_DEVICE, "", e);
    EXPECT_EQ(e.ad_flag, 0);
    // Feature 3 is bits 1 and 2. Only the directory bit 1 is taken out, so 2 is left.
    EXPECT_EQ(e.feature, 2u);

    // Subnets: only with feature bit 4; the network masked; a domain only
    // on a host mask; an entry without valid addresses left out.
    deviceInfo g;
    serverInterface::_parse_device_info(
        parse(
            R"({"id":"gw","vip":"10.8.0.1","vnet":"10.8.0.0","vmask":"255.255.255.0","feature":4,"dns":"10.8.0.1",
                  "subnet":[{"net":"10.1.2.3","mask":"255.255.0.0","domain":"no"},
                            {"net":"192.168.50.7","mask":"255.255.255.255","domain":"host.lan"},
                            {"net":"bad","mask":"255.0.0.0"}]})"),
        DEVICE_TYPE_GATEWAY, "", g);
    // Three entries go in and two come out, because "bad" is not an address.
    ASSERT_EQ(g.subnets.size(), 2u);
    EXPECT_EQ(ip_to_string(g.subnets[0].net), "10.1.0.0");
    EXPECT_EQ(g.subnets[0].domain, "");
    EXPECT_EQ(g.subnets[1].domain, "host.lan");
    EXPECT_EQ(ip_to_string(g.vnet), "10.8.0.0");
    EXPECT_EQ(g.dns, "10.8.0.1");
    deviceInfo h;
    serverInterface::_parse_device_info(
        parse(R"({"id":"gw","feature":2,"subnet":[{"net":"10.1.0.0","mask":"255.255.0.0"}]})"),
        DEVICE_TYPE_GATEWAY, "", h);
    // The subnet itself is well formed; feature 2 lacks bit 4, and that alone keeps it out.
    EXPECT_TRUE(h.subnets.empty());

    deviceInfo bad;
    // A member of the wrong type is reported by throwing a C string, so a direct caller has to
    // catch `const char *`.
    EXPECT_THROW(serverInterface::_parse_device_info(parse(R"({"vip":5})"), DEVICE_TYPE_DEVICE, "", bad),
                 const char *);
}

TEST(asSession, DeleteUserMovesTheCurrentAccount)
{
    dataCenter &d = dc();
    d.set_user("b@test", "pw", false, "");
    d.set_user("a@test", "pw", false, "");
    d.set_user("c@test", "pw", false, "");
    // The account set last is the current one, whatever its place in the map.
    ASSERT_EQ(d.get_current_account_name(), "c@test");
    EXPECT_TRUE(d.delete_user("c@test"));
    EXPECT_EQ(d.get_current_account_name(), "a@test"); // the first in map order
    EXPECT_TRUE(d.delete_user("b@test"));
    // Deleting an account that is not the current one leaves the current one alone.
    EXPECT_EQ(d.get_current_account_name(), "a@test");
    EXPECT_TRUE(d.delete_user("a@test"));
    EXPECT_EQ(d.get_current_account_name(), "");
    EXPECT_TRUE(d.get_users().empty());
    // Deleting a name that is no longer there reports false.
    EXPECT_FALSE(d.delete_user("a@test"));
}

TEST(asSession, SwitchEntersDirectoryControllersOfTheNewNetwork)
{
    // The suffix of the network switched to is known before its devices
    // are entered: its directory controller gets the SRV names.
    session s;
    uint32_t reason = 0;
    s.feed(5, 0, R"({"networks":[{"id":"plain"},{"id":"corp","ad":true,"ad_suffix":"corp.example"}]})",
           reason);
    // With the first-switch flag off, the unreadable switch further down is dropped and the
    // session goes on; with it on, the same message would end the log-on.
    s.set_first_switch(false);
    const std::string sw =
        R"({"netid":"corp","algo_level":2,"devices":[{"id":"dc","name":"DC-1","domain":"dc-1","vip":"10.8.0.6","feature":1,)"
        R"("ad_option":{"priority":1,"weight":50,"port":3389}}]})";
    ASSERT_TRUE(s.feed(6, 0, sw, reason));
    ipAddress address{};
    std::string host;
    uint32_t priority = 0, weight = 0, port = 0;
    // The SRV name is the fixed service prefix plus the network's suffix, and the host in the
    // answer is the device name plus that suffix.
    ASSERT_TRUE(dc().lookup_srv("_ldap._tcp.corp.example", address, host, priority, weight, port));
    EXPECT_EQ(ip_to_string(address), "10.8.0.6");
    EXPECT_EQ(port, 3389u);
    EXPECT_EQ(host, "DC-1.corp.example");
    // A switch whose device list does not read changes nothing.
    EXPECT_TRUE(
        s.feed(6, 0, R"({"netid":"plain","devices":[{"id":"x","vip":"10.8.0.9","feature":"x"}]})", reason));
    // The failed switch named "plain", which has no suffix. Suffix and device names still being
    // those of "corp" shows that nothing was applied before the device list had been read in full.
    EXPECT_EQ(dc().get_directory_suffix(), "corp.example");
    EXPECT_EQ(ip_to_string(dc().lookup_domain("dc-1")), "10.8.0.6");
    // Back to the network without a directory: the suffix goes with it.
    ASSERT_TRUE(s.feed(6, 0, R"({"netid":"plain","devices":[]})", reason));
    EXPECT_EQ(dc().get_directory_suffix(), "");
    EXPECT_FALSE(dc().lookup_srv("_ldap._tcp.corp.example", address, host, priority, weight, port));
}
