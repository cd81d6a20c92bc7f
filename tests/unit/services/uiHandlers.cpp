// The session, list and option commands of the control socket, run in
// process through _process_message against a central state whose states and
// tables each case sets: one table per command family.
#include <gtest/gtest.h>

#include <set>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "controlParts.h"
#include "ctlsocket/tubeMessage.h"
#include "ctlsocket/uiInterfaceBase.h"
#include "folderPathTable.h"
#include "foundation/logger.h"
#include "logSinks.h"
#include "os/osInterfaceBase.h"
#include "productIdentity.h"
#include "services/savedPasswordRule.h"
#include "testUtil.h"

namespace {

using testutil::lineSink;

lineSink &sink()
{
    static lineSink s;
    return s;
}

struct countingOs : osInterfaceBase {};

// A peer-link controller whose own addresses are known, counting the
// remove-all requests it gets.
struct readyDlk : CDLKConteroller {
    int remove_all = 0;
    int broken_only = -1;
    bool addresses_ready() const override { return true; }
    void add_remove_all_peer_msg(int broken) override
    {
        ++remove_all;
        broken_only = broken;
    }
};

// An AS session that sends every switch request.
struct sendingServer : processSession {
    std::string asked;
    int switch_network(const std::string &id) override
    {
        asked = id;
        return 0;
    }
};

class uiHandlers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testutil::capture_log(sink()); }
    static void TearDownTestSuite() { testutil::release_log(sink()); }
    void SetUp() override
    {
        defs.dir = dir.path;
        data.set_local_defs(&defs);
        data.set_os_interface(&os);
        data.reset_profile();
        data.set_partner_id("");
        data.set_app_id("");
        os.set_device_class(0);
        os.set_machine_id("");
        os.set_tun_mtu(1400);
        data.set_auto_logon(false);
        data.set_disconnect_reason(DR_NONE);
        data.set_cancel(false);
        data.devices().clear();
        data.set_networks({});
        to(CS_DISCONNECTED);
        sink().clear();
    }
    void TearDown() override
    {
        data.set_os_interface(nullptr);
        data.set_local_defs(nullptr);
        logger_instance().set_location("", "");
    }
    void to(uint32_t state)
    {
        data.set_status(CS_INIT);
        data.set_status(state);
    }
    FJson ask(const std::string &text)
    {
        std::string reply;
        EXPECT_TRUE(server._process_message(text, reply)) << text;
        FJson v;
        FJsonReader r;
        EXPECT_TRUE(r.parse(reply, v)) << reply;
        return v;
    }
    std::string reply_text(const std::string &text)
    {
        std::string reply;
        EXPECT_TRUE(server._process_message(text, reply)) << text;
        return reply;
    }
    // The profile's control server, at port 8100.
    void control_server(const char *address)
    {
        ipAddress a;
        ipAddress::parse(a, address);
        data.set_control_server(a, htons(8100));
    }
    // An account saved in the profile, made current.
    void saved_account(const std::string &name, const std::string &password, uint32_t vip_feature = 0)
    {
        data.set_user(name, password, false, "dev-1");
        data.set_account_vip_feature(vip_feature);
    }

    testutil::tempDir dir{"ui-handlers"};
    folderPathTable defs;
    countingOs os;
    dataCenter &data = dataCenter::instance();
    uiInterfaceBase server{dataCenter::instance(), controlCenter::instance(), eventsCenter::instance(),
                           deviceAutoRegister::instance(), &defs};
};

TEST_F(uiHandlers, InitTable)
{
    struct step {
        const char *request;
        int result;
        const char *partner; // stored afterwards
        const char *serial;  // stored afterwards; "AUTO" = an automatic one
        const char *log;     // a line that must appear
    } steps[] = {
        {R"({"cmd":13})", 21, "", "", "invalid partnerId"},
        {R"({"cmd":13,"partner_id":"P1","partnerid":"P2"})", 22, "P2", "", "invalid appId"},
        {R"({"cmd":13,"appid":"A1"})", 28, "P2", "", "invalid device class"},
        {R"({"cmd":13,"deviceCode":196673})", 0, "P2", "AUTO", "init params : "},
        {R"({"cmd":13,"device_sn":"SN1"})", 0, "P2", "SN1", nullptr},
        {R"({"cmd":13,"device_sn":"0xFFFFFFFF"})", 0, "P2", "SN1", nullptr},
        {R"({"cmd":13,"partnerId":"P3","partnerid":""})", 0, "P2", "SN1", nullptr},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.request);
        sink().clear();
        FJson r = ask(s.request);
        EXPECT_EQ(r.size(), 2u) << "a fresh reply";
        EXPECT_EQ(r["cmd"].asInt(), 13);
        EXPECT_EQ(r["result"].asInt(), s.result);
        EXPECT_EQ(data.get_partner_id(), s.partner);
        const std::string serial = os.get_machine_id();
        if (std::string(s.serial) == "AUTO") {
            EXPECT_EQ(serial.size(), 36u);
            EXPECT_EQ(serial.rfind("AUTO", 0), 0u);
        } else {
            EXPECT_EQ(serial, s.serial);
        }
        if (s.log) {
            EXPECT_EQ(sink().count(s.log), 1u);
        }
    }
    EXPECT_EQ(data.get_app_id(), "A1");
    EXPECT_EQ(os.get_device_class(), 196673u);
}

TEST_F(uiHandlers, BuildTunnelTable)
{
    defs.set_as_host("");
    to(CS_WAIT_REGISTER);
    // A fresh profile: the host is stored before the refusal.
    EXPECT_EQ(reply_text(R"({"cmd":4,"as_host":"10.9.0.1"})"), R"({"cmd":4,"result":24})");
    EXPECT_EQ(defs.get_as_host(), "10.9.0.1");
    EXPECT_EQ(ask(R"({"cmd":2})")["information"]["as_host"].asString(), "10.9.0.1");

    os.set_machine_id("SN1");
    to(CS_DISCONNECTED);
    FJson r = ask(
        R"({"cmd":4,"account":"a","password":"pw","auxAuthMode":1,"auxAuthValue":"otp","device_sn":"SN2"})");
    EXPECT_EQ(r["result"].asInt(), 29);
    EXPECT_EQ(r["account"].asString(), "a");
    EXPECT_EQ(r["device_sn"].asString(), "SN2");
    EXPECT_FALSE(r.isMember("password"));
    EXPECT_FALSE(r.isMember("auxAuthValue"));
    EXPECT_EQ(sink().count("invalid device sn, current sn SN1 "), 1u);
    EXPECT_EQ(sink().count("\"pw\""), 0u);
    EXPECT_EQ(sink().count("otp"), 0u);

    struct c {
        uint32_t state;
        const char *request;
        int result;
    } cases[] = {
        {CS_CONNECTING, R"({"cmd":4,"account":"b"})", 23},
        {CS_TUNNEL_BUILT, R"({"cmd":4,"account":"b"})", 23},
        {CS_CONNECTED, R"({"cmd":4,"account":"b"})", 0},
        {CS_REGISTERING, R"({"cmd":4,"account":"b"})", 24},
        {CS_WAIT_REGISTER, R"({"cmd":4})", 24},
        {CS_DISCONNECTED, R"({"cmd":4,"account":"Alice@Test","password":"pw","device_sn":"SN1"})", 23},
        {CS_DISCONNECTED, R"({"cmd":4,"account":"alice@test","password":"pw","device_sn":""})", 23},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.request);
        to(k.state);
        data.set_login_account("x");
        EXPECT_EQ(reply_text(k.request), "{\"cmd\":4,\"result\":" + std::to_string(k.result) + "}");
        // Only an accepted log-on stores the account.
        EXPECT_EQ(data.get_login_account(),
                  k.result == 23 && k.state == CS_DISCONNECTED ? "alice@test" : "x");
    }
    EXPECT_EQ(os.get_machine_id(), "SN1");

    // An empty password takes the saved one with its hashed flag; a given one
    // is stored as given, with the flag the request sets.
    to(CS_DISCONNECTED);
    defs.set_as_host(PRODUCT_AS_HOST);
    data.set_user("alice@test", "saved", true, "dev-1");
    EXPECT_EQ(ask(R"({"cmd":4,"account":"alice@test"})")["result"].asInt(), 23);
    EXPECT_EQ(data.get_password(), "saved");
    EXPECT_TRUE(data.get_password_is_hash());
    // The accepted log-on left the idle state before its answer: a cancel
    // sent right after it stops the attempt instead of finding nothing.
    EXPECT_EQ(data.get_status(), uint32_t(CS_CONNECTING));
    data.set_cancel(false);
    EXPECT_EQ(reply_text(R"({"cmd":3})"), R"({"cmd":3,"result":23})");
    EXPECT_TRUE(data.is_cancelled());
    data.set_cancel(false);
    to(CS_DISCONNECTED);
    const char *md5_pw = "8fe4c11451281c094a6578e6ddbf5eed";
    EXPECT_EQ(ask(std::string(R"({"cmd":4,"password":")") + md5_pw +
                  R"(","hashed_password":true,"ipv6":true})")["result"]
                  .asInt(),
              23);
    EXPECT_EQ(data.get_password(), md5_pw);
    EXPECT_EQ(data.get_login_account(), "alice@test"); // the current account's log-on
    EXPECT_TRUE(data.get_password_is_hash());
    EXPECT_EQ(data.get_as_family(), 30u);
    // With no serial stored, "0xFFFFFFFF" is a mismatch, equal empties make one.
    os.set_machine_id("");
    to(CS_DISCONNECTED);
    EXPECT_EQ(ask(R"({"cmd":4,"device_sn":"0xFFFFFFFF"})")["result"].asInt(), 29);
    EXPECT_EQ(ask(R"({"cmd":4,"device_sn":""})")["result"].asInt(), 23);
    EXPECT_EQ(os.get_machine_id().rfind("AUTO", 0), 0u);
    data.set_as_family(2);
}

// Only root may make a log-on's AS the machine's ("machine_as"): from any
// other client (a member of the group included) the member means nothing,
// and the next log-on of anyone clears what root asked.
TEST_F(uiHandlers, MachineAsOnlyForRoot)
{
    tubePeer member;
    member.uid = 65533;
    member.is_operator = true;
    for (const char *text :
         {R"({"cmd":4,"account":"m@test","password":"pw","as_host":"127.0.0.1","machine_as":true})",
          R"({"cmd":4,"account":"m@test","password":"pw","machine_as":true})"}) {
        SCOPED_TRACE(text);
        to(CS_DISCONNECTED);
        data.set_logon_names_stored(true); // what a log-on of root left
        uiRequest request = ui_decode_request(text);
        std::string reply;
        ASSERT_TRUE(server._process_request(request, member, reply));
        EXPECT_EQ(reply, R"({"cmd":4,"result":23})");
        EXPECT_FALSE(data.get_logon_names_stored());
    }
}

// The saved password goes only to the AS it was saved for: a log-on that
// names another host must bring its own password, and a refused one leaves
// the host as it was (a later log-on with the saved password would go there).
TEST_F(uiHandlers, SavedPasswordOnlyToItsAs)
{
    saved_account("alice@test", "saved");
    control_server("198.18.0.1");
    struct c {
        const char *request;
        int result;
        const char *host_after;
        const char *password_after; // nullptr: not checked
    } cases[] = {
        {R"({"cmd":4,"as_host":"127.0.0.1"})", 24, PRODUCT_AS_HOST, nullptr},
        {R"({"cmd":4,"as_host":"127.0.0.1","account":"Alice@Test"})", 24, PRODUCT_AS_HOST, nullptr},
        {R"({"cmd":4,"as_host":"as.evil.example"})", 24, PRODUCT_AS_HOST, nullptr},
        {R"({"cmd":4,"as_host":"AS.Ostrel.Example"})", 23, "AS.Ostrel.Example", "saved"},
        {R"({"cmd":4,"as_host":"198.18.0.1"})", 23, "198.18.0.1", "saved"},
        {R"({"cmd":4,"as_host":"127.0.0.1","password":"own"})", 23, "127.0.0.1", "own"},
        // The host the log-on before left in the path table never takes the
        // saved password, nor blocks the one-click log-on: it goes to the
        // built-in AS.
        {R"({"cmd":4})", 23, PRODUCT_AS_HOST, "saved"},
        {R"({"cmd":22,"password":"own2"})", 23, PRODUCT_AS_HOST, "own2"},
        {R"({"cmd":4,"as_host":"127.0.0.1","password":"own"})", 23, "127.0.0.1", "own"},
        {R"({"cmd":22})", 23, PRODUCT_AS_HOST, "saved"},
        // Nor does it take a typed password.
        {R"({"cmd":4,"as_host":"127.0.0.1","password":"own"})", 23, "127.0.0.1", "own"},
        {R"({"cmd":4,"password":"typed"})", 23, PRODUCT_AS_HOST, "typed"},
        {R"({"cmd":4,"as_host":"127.0.0.1","password":"own"})", 23, "127.0.0.1", "own"},
        {R"({"cmd":22,"password":"typed"})", 23, PRODUCT_AS_HOST, "typed"},
        // An account with nothing saved has nothing to give away.
        {R"({"cmd":4,"as_host":"127.0.0.2","account":"new@test"})", 23, "127.0.0.2", ""},
    };
    const std::string app_id = data.get_app_id();
    data.set_app_id(BUILTIN_APP_ID);
    defs.set_as_host(PRODUCT_AS_HOST);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.request);
        to(CS_DISCONNECTED);
        data.set_current_account("alice@test");
        data.set_password("", false);
        EXPECT_EQ(ask(k.request)["result"].asInt(), k.result);
        EXPECT_EQ(defs.get_as_host(), k.host_after);
        if (k.password_after) {
            EXPECT_EQ(data.get_password(), k.password_after);
        }
    }
    data.set_app_id(app_id);
}

// Once a saved password has authenticated at an AS of its own (by name),
// it goes there with one click, and nowhere else: not to the built-in AS,
// not to the control server, not to a host another request left behind.
TEST_F(uiHandlers, SavedPasswordGoesWhereItProvedItself)
{
    saved_account("alice@test", "saved");
    data.set_account_as_host("vpn.example.corp");
    control_server("198.18.0.1");
    struct c {
        const char *request;
        int result;
        const char *host_after;
    } cases[] = {
        {R"({"cmd":4,"as_host":"vpn.example.corp"})", 23, "vpn.example.corp"},
        {R"({"cmd":4,"as_host":"VPN.Example.Corp"})", 23, "VPN.Example.Corp"},
        {R"({"cmd":4,"as_host":"x","password":"junk"})", 23, "x"},
        {R"({"cmd":4})", 23, "vpn.example.corp"},
        {R"({"cmd":4,"as_host":"x","password":"junk"})", 23, "x"},
        {R"({"cmd":22})", 23, "vpn.example.corp"},
        {R"({"cmd":4,"as_host":"as.ostrel.example"})", 24, "vpn.example.corp"},
        {R"({"cmd":4,"as_host":"198.18.0.1"})", 24, "vpn.example.corp"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.request);
        to(CS_DISCONNECTED);
        data.set_current_account("alice@test");
        EXPECT_EQ(ask(k.request)["result"].asInt(), k.result);
        EXPECT_EQ(defs.get_as_host(), k.host_after);
    }
}

// The machine's stored servers (control server, AS list) take a log-on's
// password only when the log-on is for the machine's AS, and only a log-on
// that authenticated there writes them: never because of whose password it
// carried (an account that logged on twice at a host of its own, its saved
// password matching, names nothing).
TEST(savedPasswordRule, StoredServersOnlyForTheMachinesAs)
{
    storedServers stored;
    ipAddress::parse(stored.control.v4, "198.18.0.1");
    stored.control.port = htons(8100);
    asServerAddress listed;
    ipAddress::parse(listed.address, "198.18.0.9");
    listed.port = htons(8100);
    stored.list.push_back(listed);
    struct c {
        const char *host, *address;
        uint16_t port;
        bool uses, names;
    } cases[] = {
        {"as.ostrel.example", "203.0.113.5", 8100, true, true}, // a built-in name, wherever it resolved
        {"AS.Ostrel.Example", "203.0.113.5", 8100, true, true},
        {"198.18.0.1", "198.18.0.1", 8100, true, true},  // the stored control server
        {"198.18.0.1", "198.18.0.1", 8101, true, false}, // its address, another port
        {"198.18.0.9", "198.18.0.9", 8100, true, true},  // an AS-list record
        {"127.0.0.1", "127.0.0.1", 8100, false, false},  // a host a client chose
        {"vpn.example.corp", "198.18.0.1", 8100, false, true},
        {"vpn.example.corp", "10.1.2.3", 8100, false, false},
        {"", "0.0.0.0", 0, false, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.host) + " " + k.address);
        ipAddress a;
        ipAddress::parse(a, k.address);
        EXPECT_EQ(logon_may_use_stored_servers(k.host, stored), k.uses);
        EXPECT_EQ(logon_may_name_stored_servers(k.host, a, htons(k.port), stored), k.names);
    }
    // Nothing stored: only a built-in name names the servers.
    ipAddress local;
    ipAddress::parse(local, "127.0.0.1");
    EXPECT_FALSE(logon_may_name_stored_servers("127.0.0.1", local, htons(8100), storedServers{}));
    EXPECT_FALSE(logon_may_use_stored_servers("127.0.0.1", storedServers{}));

    userRecord alice;
    alice.account = "alice@test";
    alice.password = "saved";
    alice.as_host = "vpn.example.corp";
    userRecord old = alice; // a record of an older profile
    old.as_host.clear();
    EXPECT_TRUE(saved_password_may_go_to(old, "198.18.0.1", stored.control));
    EXPECT_FALSE(saved_password_may_go_to(alice, "198.18.0.1", stored.control));
    EXPECT_TRUE(saved_password_may_go_to(alice, "vpn.example.corp", stored.control));
    EXPECT_FALSE(saved_password_may_go_to(old, "vpn.example.corp", stored.control));
}

TEST_F(uiHandlers, CancelDisconnectReloginTable)
{
    saved_account("alice@test", "pw");
    struct c {
        const char *request;
        uint32_t state;
        const char *reply;
        bool cancel;
        uint32_t reason;
        const char *log;
    } cases[] = {
        {R"({"cmd":8,"x":1})", CS_DISCONNECTED, R"({"cmd":8,"result":0})", false, DR_NONE, nullptr},
        {R"({"cmd":8,"x":1})", CS_CONNECTED, R"({"cmd":8,"result":23,"x":1})", false, DR_USER, nullptr},
        {R"({"cmd":8})", CS_RECONNECT_WAIT, R"({"cmd":8,"result":23})", true, DR_USER, nullptr},
        {R"({"cmd":8})", CS_CONNECTING, R"({"cmd":8,"result":23})", true, DR_USER, nullptr},
        {R"({"cmd":3,"x":1})", CS_RECONNECT_WAIT, R"({"cmd":3,"result":23,"x":1})", true, DR_NONE, nullptr},
        {R"({"cmd":3})", CS_CONNECTING, R"({"cmd":3,"result":23})", true, DR_NONE, nullptr},
        {R"({"cmd":3})", CS_CONNECTED, R"({"cmd":3,"result":24})", false, DR_NONE, nullptr},
        {R"({"cmd":3})", CS_TUNNEL_BUILT, R"({"cmd":3,"result":24})", false, DR_NONE, nullptr},
        {R"({"cmd":3})", CS_DISCONNECTED, R"({"cmd":3,"result":0})", false, DR_NONE, nullptr},
        {R"({"cmd":22,"account":"bob@test","password":"pw2"})", CS_CONNECTED, R"({"cmd":22,"result":23})",
         false, DR_RELOGIN, "disconnect reason user relogin"},
        {R"({"cmd":22})", CS_DISCONNECTED, R"({"cmd":22,"result":23})", false, DR_NONE, nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.request);
        to(k.state);
        data.set_cancel(false);
        data.set_disconnect_reason(DR_NONE);
        sink().clear();
        EXPECT_EQ(reply_text(k.request), k.reply);
        EXPECT_EQ(data.is_cancelled(), k.cancel);
        EXPECT_EQ(data.get_disconnect_reason(), k.reason);
        if (k.log) {
            EXPECT_EQ(sink().count(k.log), 1u);
        }
    }
    // The relogin as bob made him current; the one without members kept him.
    EXPECT_EQ(data.get_login_account(), "bob@test");
    EXPECT_EQ(data.get_current_account_name(), "bob@test");
    EXPECT_EQ(sink().count("pw2"), 0u);
    // An empty password is the current account's saved one.
    to(CS_CONNECTED);
    EXPECT_EQ(reply_text(R"({"cmd":22,"account":"alice@test"})"), R"({"cmd":22,"result":23})");
    EXPECT_EQ(data.get_password(), "pw");
    // After a log-on with a hash, the saved password of an account saved
    // in clear goes out in clear; a password given is a hash when the
    // request says so (LogonCredentialsTable).
    data.set_user("carol@test", "a8f5f167f44f4964e6c998dee827110c", true, "dev-3");
    data.set_password("a8f5f167f44f4964e6c998dee827110c", true);
    EXPECT_EQ(reply_text(R"({"cmd":22,"account":"alice@test"})"), R"({"cmd":22,"result":23})");
    EXPECT_EQ(data.get_password(), "pw");
    EXPECT_FALSE(data.get_password_is_hash());
    EXPECT_EQ(reply_text(R"({"cmd":22,"account":"carol@test"})"), R"({"cmd":22,"result":23})");
    EXPECT_EQ(data.get_password(), "a8f5f167f44f4964e6c998dee827110c");
    EXPECT_TRUE(data.get_password_is_hash());
    EXPECT_EQ(
        reply_text(
            R"({"cmd":22,"account":"carol@test","password":"0123456789abcdef0123456789abcdef","hashed_password":true})"),
        R"({"cmd":22,"result":23})");
    EXPECT_TRUE(data.get_password_is_hash());
}

// Log-on (4) and log-on again (22) choose the password and its hashed flag
// by one rule, after a log-on with a hash: no password, the account's saved
// one with its own flag; a password given, hashed only when the request says
// so. The flag of the log-on before belongs to another password: kept for a
// typed one, it made that password be read as a digest, and the log-on fail.
TEST_F(uiHandlers, LogonCredentialsTable)
{
    const std::string saved_hash = "a8f5f167f44f4964e6c998dee827110c";
    const std::string given_hash = "8fe4c11451281c094a6578e6ddbf5eed";
    defs.set_as_host(PRODUCT_AS_HOST);
    saved_account("alice@test", "pw");
    data.set_user("carol@test", saved_hash, true, "dev-3");
    struct c {
        std::string request;
        std::string password;
        bool hashed;
    } cases[] = {
        {R"({"cmd":4,"account":"alice@test"})", "pw", false},
        {R"({"cmd":4,"account":"carol@test"})", saved_hash, true},
        {R"({"cmd":4,"account":"alice@test","password":"typed"})", "typed", false},
        {R"({"cmd":4,"account":"alice@test","password":")" + given_hash + R"(","hashed_password":true})",
         given_hash, true},
        {R"({"cmd":22,"account":"alice@test"})", "pw", false},
        {R"({"cmd":22,"account":"carol@test"})", saved_hash, true},
        // Where the two commands' rules parted: 22 kept the flag before.
        {R"({"cmd":22,"account":"alice@test","password":"typed"})", "typed", false},
        {R"({"cmd":22,"account":"alice@test","password":")" + given_hash + R"(","hashed_password":true})",
         given_hash, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.request);
        to(CS_DISCONNECTED);
        data.set_password(saved_hash, true); // the log-on before was carol's
        EXPECT_EQ(ask(k.request)["result"].asInt(), 23);
        EXPECT_EQ(data.get_password(), k.password);
        EXPECT_EQ(data.get_password_is_hash(), k.hashed);
    }
}

TEST_F(uiHandlers, DeleteSwitchSelectTable)
{
    saved_account("alice@test", "pw");
    saved_account("bob@test", "pw");
    networkRecord net;
    net.id = "net-1";
    data.set_networks({net});
    struct c {
        uint32_t state;
        const char *request;
        int result;
        const char *log;
    } cases[] = {
        {CS_DISCONNECTED, R"({"cmd":15,"del_all":false})", 24, nullptr},
        {CS_CONNECTED, R"({"cmd":15,"acc":"nobody"})", 24, nullptr},
        {CS_CONNECTED, R"({"cmd":15,"acc":"alice@test"})", 0, nullptr},
        {CS_CONNECTED, R"({"cmd":7,"id":"net-9"})", 11, "switching network net-9 , the network not exists."},
        {CS_DISCONNECTED, R"({"cmd":12,"id":"sn-1"})", 24, nullptr},
        {CS_CONNECTED, R"({"cmd":12,"id":"sn-1"})", 0, "set supernode id = sn-1"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.request);
        to(k.state);
        sink().clear();
        FJson r = ask(k.request);
        EXPECT_EQ(r["result"].asInt(), k.result);
        if (k.log) {
            EXPECT_EQ(sink().count(k.log), 1u);
        }
    }
    sendingServer sending;
    controlCenter::instance().set_server(&sending);
    EXPECT_EQ(reply_text(R"({"cmd":7,"id":"net-1"})"), R"({"cmd":7,"id":"net-1","result":23})");
    EXPECT_EQ(sending.asked, "net-1");
    controlCenter::instance().set_server(nullptr);
    FJson users = ask(R"({"cmd":2})")["users"];
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0]["account"].asString(), "bob@test");
    EXPECT_EQ(ask(R"({"cmd":15,"del_all":true})")["result"].asInt(), 0);
    EXPECT_FALSE(ask(R"({"cmd":2})").isMember("users"));
}

// A device record as the AS session stores it.
deviceInfo device(uint32_t type, const char *id, const char *vip, uint32_t feature = 0)
{
    deviceInfo d;
    d.device_type = type;
    d.id = id;
    d.name = std::string("name-") + id;
    ip_from_string(d.vip, vip);
    ip_from_string(d.pub_ip, "198.51.100.7");
    ip_from_string(d.priv_ip, "192.168.1.7");
    d.feature = feature;
    d.dns = "10.8.0.53";
    ip_from_string(d.vnet, "10.8.0.0");
    ip_from_string(d.vmask, "255.255.0.0");
    return d;
}

TEST_F(uiHandlers, DeviceListInPages)
{
    // A network larger than a page: the first reply is the first page in
    // the usual form plus "next"; the offsets read every device once.
    to(CS_CONNECTED);
    const size_t total = 2 * TUBE_DEVICE_PAGE + 5;
    for (size_t i = 0; i < total; ++i) {
        const std::string id = "dev-" + std::to_string(i);
        const std::string vip = "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        ASSERT_TRUE(data.devices().insert(device(DEVICE_TYPE_DEVICE, id.c_str(), vip.c_str())));
    }
    std::set<std::string> seen;
    std::vector<size_t> pages;
    std::string request = R"({"cmd":6})";
    for (int n = 0; n < 10; ++n) {
        FJson r = ask(request);
        EXPECT_EQ(r["result"].asInt(), 0);
        EXPECT_FALSE(r.isMember("offset"));
        pages.push_back(r["devices"].size());
        for (const FJson &d : r["devices"].elements())
            seen.insert(d.get("id").asString());
        if (!r.isMember("next"))
            break;
        request = R"({"cmd":6,"offset":)" + std::to_string(r["next"].asUInt()) + "}";
    }
    EXPECT_EQ(pages, (std::vector<size_t>{TUBE_DEVICE_PAGE, TUBE_DEVICE_PAGE, 5}));
    EXPECT_EQ(seen.size(), total);
    // Beyond the end: an empty page, no "next".
    FJson past = ask(R"({"cmd":6,"offset":100000})");
    EXPECT_EQ(past["result"].asInt(), 0);
    EXPECT_FALSE(past.isMember("devices"));
    EXPECT_FALSE(past.isMember("next"));
}

TEST_F(uiHandlers, DeviceListPagesHoldWhileDevicesComeAndGo)
{
    // Between two pages one device goes offline and comes back (an offline
    // push erases it, an online push enters it again), as a busy network
    // does many times a second. The reader follows what each reply offers;
    // each device that stayed must be listed once, and the reply must say
    // that the list changed under it.
    to(CS_CONNECTED);
    const size_t total = 2 * TUBE_DEVICE_PAGE + 500;
    auto make = [](size_t i) {
        char id[16], vip[32];
        std::snprintf(id, sizeof id, "dev-%05zu", i);
        std::snprintf(vip, sizeof vip, "10.9.%zu.%zu", i / 250, i % 250 + 1);
        return device(DEVICE_TYPE_DEVICE, id, vip);
    };
    for (size_t i = 0; i < total; ++i)
        ASSERT_TRUE(data.devices().insert(make(i)));
    struct row {
        const char *what;
        size_t flapping; // the device that goes and comes back between pages
    } rows[] = {
        {"a device already read", 10},
        {"a device not read yet", total - 10},
        {"the last device of the first page", TUBE_DEVICE_PAGE - 1},
    };
    for (const row &r : rows) {
        std::map<std::string, int> seen;
        std::string request = R"({"cmd":6})";
        bool changed = false;
        for (int n = 0; n < 10; ++n) {
            FJson reply = ask(request);
            ASSERT_EQ(reply["result"].asInt(), 0) << r.what;
            for (const FJson &d : reply["devices"].elements())
                ++seen[d.get("id").asString()];
            changed = changed || reply.get("changed").asBool();
            if (!reply.isMember("next") && !reply.isMember("after"))
                break;
            const deviceInfo flap = make(r.flapping);
            data.devices().erase(flap.vip);
            ASSERT_TRUE(data.devices().insert(flap));
            if (reply.isMember("after"))
                request = R"({"cmd":6,"after":")" + reply["after"].asString() + R"(","version":)" +
                          std::to_string(reply["version"].asUInt()) + "}";
            else
                request = R"({"cmd":6,"offset":)" + std::to_string(reply["next"].asUInt()) + "}";
        }
        size_t twice = 0;
        for (const auto &s : seen)
            twice += s.second > 1;
        EXPECT_EQ(seen.size(), total) << r.what;
        EXPECT_EQ(twice, 0u) << r.what;
        EXPECT_TRUE(changed) << r.what;
    }
    // Read without a change between pages: no page says "changed".
    std::string request = R"({"cmd":6})";
    for (int n = 0; n < 10; ++n) {
        FJson reply = ask(request);
        EXPECT_FALSE(reply.get("changed").asBool());
        if (!reply.isMember("after"))
            break;
        request = R"({"cmd":6,"after":")" + reply["after"].asString() + R"(","version":)" +
                  std::to_string(reply["version"].asUInt()) + "}";
    }
}

TEST_F(uiHandlers, ListTable)
{
    networkRecord net;
    net.id = "net-1";
    net.name = "Lab";
    net.owner = "alice";
    net.userid = "u1";
    data.set_networks({net});
    deviceInfo gw = device(DEVICE_TYPE_GATEWAY, "gw-1", "10.8.0.1");
    subnetInfo s1, s2;
    ip_from_string(s1.net, "192.168.10.0");
    ip_from_string(s1.mask, "255.255.255.0");
    s1.domain = "lab.test";
    ip_from_string(s2.net, "192.168.20.0");
    ip_from_string(s2.mask, "255.255.0.0");
    gw.subnets = {s1, s2};
    ASSERT_TRUE(data.devices().insert(device(DEVICE_TYPE_DEVICE, "dev-2", "10.8.0.2")));
    ASSERT_TRUE(data.devices().insert(device(DEVICE_TYPE_SMARTNODE, "sn-1", "10.8.0.3")));
    ASSERT_TRUE(data.devices().insert(gw));
    ASSERT_TRUE(data.devices().insert(device(DEVICE_TYPE_DEVICE, "dev-8", "10.8.0.8", 8)));

    to(CS_DISCONNECTED);
    EXPECT_EQ(reply_text(R"({"cmd":5})"), R"({"cmd":5,"result":24})");
    EXPECT_EQ(reply_text(R"({"cmd":6})"), R"({"cmd":6,"result":24})");

    to(CS_CONNECTED);
    FJson nets = ask(R"({"cmd":5})");
    EXPECT_EQ(nets["result"].asInt(), 0);
    EXPECT_TRUE(nets.isMember("netid"));
    EXPECT_EQ(nets["data"].toString(), R"([{"id":"net-1","name":"Lab","owner":"alice","uid":"u1"}])");

    FJson all = ask(R"({"cmd":6})");
    EXPECT_EQ(all["result"].asInt(), 0);
    ASSERT_EQ(all["devices"].size(), 1u); // the feature-8 device is left out
    EXPECT_EQ(all["devices"][0]["id"].asString(), "dev-2");
    EXPECT_EQ(all["smartnodes"].size(), 1u);
    EXPECT_EQ(all["gateways"].size(), 1u);
    EXPECT_EQ(sink().count("device vip = 10.8.0.8, feature = 8"), 1u);
    EXPECT_EQ(sink().count("Devices : "), 1u);

    const FJson &dev = all["devices"][0];
    for (const char *m : {"owner", "userid", "device_class", "pubip", "privip", "ver", "dlt_status",
                          "admin_userid", "admin_token", "ad_domain", "dlt"})
        EXPECT_TRUE(dev.isMember(m)) << m;
    for (const char *m : {"dns", "subnet", "selectable"})
        EXPECT_FALSE(dev.isMember(m)) << m;
    EXPECT_EQ(dev["dlt"].toString(), R"({"class":0})");
    const FJson &sn = all["smartnodes"][0];
    for (const char *m : {"owner", "dlt", "dns", "selectable"})
        EXPECT_TRUE(sn.isMember(m)) << m;
    EXPECT_FALSE(sn.isMember("ad_domain"));
    const FJson &g = all["gateways"][0];
    for (const char *m : {"owner", "userid", "dlt", "pubip", "ad_domain"})
        EXPECT_FALSE(g.isMember(m)) << m;
    EXPECT_EQ(
        g["subnet"].toString(),
        R"([{"domain":"lab.test","mask":"255.255.255.0","net":"192.168.10.0"},{"mask":"255.255.0.0","net":"192.168.20.0"}])");

    struct c {
        const char *request;
        const char *list; // the one list of the reply, or null for none
        const char *id;
    } lookups[] = {
        {R"({"cmd":6,"id":"dev-8"})", "devices", "dev-8"},
        {R"({"cmd":6,"ip":"10.8.0.8"})", "devices", "dev-8"},
        {R"({"cmd":6,"ip":"10.8.0.1"})", "gateways", "gw-1"},
        {R"({"cmd":6,"id":"none"})", nullptr, nullptr},
        {R"({"cmd":6,"ip":"not an address"})", nullptr, nullptr},
    };
    for (const auto &k : lookups) {
        SCOPED_TRACE(k.request);
        FJson r = ask(k.request);
        EXPECT_EQ(r["result"].asInt(), 0);
        EXPECT_FALSE(r.isMember("id"));
        EXPECT_FALSE(r.isMember("ip"));
        EXPECT_EQ(r.size(), k.list ? 3u : 2u);
        if (k.list) {
            EXPECT_EQ(r[k.list][0]["id"].asString(), k.id);
        }
    }

    // Routes, in any state: no DNS server of 127.0.0.0/8, the subnets once
    // each, the gateway's own network added, no all-traffic route without a
    // selected supernode.
    data.set_upstream_dns({});
    ipAddress loop{}, dns{};
    ip_from_string(loop, "127.0.0.53");
    ip_from_string(dns, "203.0.113.53");
    data.set_upstream_dns({loop, dns});
    to(CS_DISCONNECTED);
    FJson routes = ask(R"({"cmd":14,"x":1})");
    EXPECT_EQ(routes["cmd"].asInt(), 14);
    EXPECT_EQ(routes["result"].asInt(), 0);
    EXPECT_FALSE(routes.isMember("x"));
    EXPECT_FALSE(routes.isMember("subnets"));
    EXPECT_EQ(
        routes["routes"].toString(),
        R"([{"mask":24,"net":"192.168.10.0"},{"mask":16,"net":"192.168.20.0"},{"mask":16,"net":"10.8.0.0"}])");
    const std::string protect = routes["protect"].toString();
    EXPECT_EQ(protect.find("127.0.0.53"), std::string::npos) << protect;
    EXPECT_NE(protect.find("203.0.113.53"), std::string::npos) << protect;
    EXPECT_NE(protect.find("198.51.100.7"), std::string::npos) << protect;
    EXPECT_TRUE(routes["protect"]["protect_socks"].type() == JT_ARRAY);
    EXPECT_FALSE(data.get_os_flags().all_traffic_routed);

    // A selected supernode and a peer-link controller with its addresses:
    // all traffic may go through the tunnel, the subnets come apart.
    readyDlk dlk;
    controlCenter::instance().set_dlk(&dlk);
    data.add_select_sn_for_device(device(DEVICE_TYPE_SMARTNODE, "sn-1", "10.8.0.2", 2));
    routes = ask(R"({"cmd":14})");
    EXPECT_EQ(routes["routes"].toString(), R"([{"mask":0,"net":"0.0.0.0"}])");
    EXPECT_EQ(routes["subnets"].size(), 3u);
    EXPECT_TRUE(data.get_os_flags().all_traffic_routed);
    data.clear_select_sn();
    controlCenter::instance().set_dlk(nullptr);
    data.set_upstream_dns({});

    // A device with a direct link shows the link.
    saInfo sa;
    ip_from_string(sa.vip, "10.8.0.2");
    ip_from_string(sa.link_addr, "198.51.100.7");
    sa.link_port = htons(40000);
    sa.sa_type = 2;
    ASSERT_TRUE(data.sas().add_sa(sa));
    data.devices().erase(sa.vip);
    deviceInfo linked = device(DEVICE_TYPE_DEVICE, "dev-2", "10.8.0.2");
    linked.algo_level = 3;
    ASSERT_TRUE(data.devices().insert(linked));
    to(CS_CONNECTED);
    EXPECT_EQ(ask(R"({"cmd":6,"id":"dev-2"})")["devices"][0]["dlt"].toString(),
              R"({"algo_level":3,"class":2,"peer_ip":"198.51.100.7","peer_port":40000})");
    data.sas().remove_sa(sa.vip);
    data.devices().clear();
}

TEST_F(uiHandlers, OptionTable)
{
    struct c {
        uint32_t state;
        uint32_t vip_feature;
        bool dlt, st; // session flags before
        const char *request;
        const char *reply;
    } cases[] = {
        {CS_DISCONNECTED, 0, true, true, R"({"cmd":9,"algo_level":4})", R"({"algo_level":1,"cmd":9})"},
        {CS_CONNECTED, 7, true, true, R"({"cmd":9,"algo_level":4})", R"({"algo_level":1,"cmd":9})"},
        {CS_DISCONNECTED, 7, false, true, R"({"cmd":9,"dlt":true})", R"({"cmd":9,"dlt":24})"},
        {CS_CONNECTED, 0, true, true, R"({"cmd":9,"dlt":false})", R"({"cmd":9,"dlt":31})"},
        {CS_CONNECTED, 1, true, true, R"({"cmd":9,"dlt":false})", R"({"cmd":9,"dlt":0})"},
        {CS_CONNECTED, 0, true, true, R"({"cmd":9,"st":false})", R"({"cmd":9,"st":31})"},
        {CS_CONNECTED, 7, true, true, R"({"cmd":9,"st":false})", R"({"cmd":9,"st":30})"},
        {CS_DISCONNECTED, 7, true, false, R"({"cmd":9,"st":true})", R"({"cmd":9,"st":24})"},
        {CS_CONNECTED, 0, true, true, R"({"cmd":9,"algo_level":3})", R"({"algo_level":31,"cmd":9})"},
        {CS_DISCONNECTED, 7, true, true, R"({"cmd":9,"algo_level":3})", R"({"algo_level":24,"cmd":9})"},
        {CS_CONNECTED, 7, true, true, R"({"cmd":9,"algo_level":2})", R"({"algo_level":0,"cmd":9})"},
        {CS_DISCONNECTED, 0, true, true, R"({"cmd":9,"tunnel":{"mtu":0}})",
         R"({"cmd":9,"tunnel":{"mtu":1}})"},
        {CS_DISCONNECTED, 0, true, true, R"({"cmd":9,"tunnel":{"mtu":575}})",
         R"({"cmd":9,"tunnel":{"mtu":1}})"},
        {CS_DISCONNECTED, 0, true, true, R"({"cmd":9,"tunnel":{"mtu":1501}})",
         R"({"cmd":9,"tunnel":{"mtu":1}})"},
        {CS_DISCONNECTED, 0, true, true, R"({"cmd":9,"tunnel":{"mtu":70000}})",
         R"({"cmd":9,"tunnel":{"mtu":1}})"},
        {CS_DISCONNECTED, 0, true, true, R"({"cmd":9,"tunnel":{"mtu":-1400}})",
         R"({"cmd":9,"tunnel":{"mtu":1}})"},
        {CS_DISCONNECTED, 0, true, true, R"({"cmd":9,"tunnel":{"mtu":"x"}})",
         R"({"cmd":9,"tunnel":{"mtu":1}})"},
        {CS_DISCONNECTED, 0, true, true, R"({"cmd":9,"tunnel":7})", R"({"cmd":9,"tunnel":1})"},
        {CS_DISCONNECTED, 0, true, true, R"({"cmd":9,"tunnel":{}})", R"({"cmd":9,"tunnel":{}})"},
        {CS_DISCONNECTED, 0, true, true, R"({"cmd":9,"dlt":"yes","autologin":true})",
         R"({"autologin":0,"cmd":9,"dlt":1})"},
        {CS_DISCONNECTED, 0, true, true, R"({"cmd":9,"dlt_only":true})", R"({"cmd":9,"dlt_only":0})"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.state) + " " + std::to_string(k.vip_feature) + " " + k.request);
        data.reset_profile();
        saved_account("alice@test", "pw", k.vip_feature);
        data.set_account_algo_level(2);
        data.set_dlt(k.dlt);
        data.set_st(k.st);
        data.set_auto_logon(false);
        to(k.state);
        data.set_disconnect_reason(DR_NONE);
        EXPECT_EQ(reply_text(k.request), k.reply);
        EXPECT_EQ(data.get_disconnect_reason(), DR_NONE); // none of these starts a new session
    }
    EXPECT_TRUE(data.get_account_dlt_only()); // the last case

    // Direct links switched off while connected: every broken link goes.
    readyDlk dlk;
    controlCenter::instance().set_dlk(&dlk);
    data.reset_profile();
    saved_account("alice@test", "pw", 1);
    data.set_dlt(true);
    to(CS_CONNECTED);
    sink().clear();
    EXPECT_EQ(reply_text(R"({"cmd":9,"dlt":false})"), R"({"cmd":9,"dlt":0})");
    EXPECT_EQ(dlk.remove_all, 1);
    EXPECT_EQ(dlk.broken_only, 1);
    EXPECT_FALSE(data.get_dlt());
    EXPECT_FALSE(data.get_account_dlt());
    EXPECT_EQ(sink().count("set dlt disable"), 1u);
    saved_account("alice@test", "pw", 0);
    data.set_dlt(true);
    EXPECT_EQ(reply_text(R"({"cmd":9,"dlt":false})"), R"({"cmd":9,"dlt":31})");
    EXPECT_EQ(dlk.remove_all, 1) << "refused: the links stay";
    controlCenter::instance().set_dlk(nullptr);
    // "st" off with a supernode selected and the bit set.
    saved_account("alice@test", "pw", 2);
    data.add_select_sn_for_device(device(DEVICE_TYPE_SMARTNODE, "sn-1", "10.8.0.2", 2));
    data.set_st(true);
    EXPECT_EQ(reply_text(R"({"cmd":9,"st":false})"), R"({"cmd":9,"st":0})");
    EXPECT_FALSE(data.get_account_st());
    data.clear_select_sn();
    // The wrong-typed "dlt" did not stop "autologin".
    data.set_auto_logon(false);
    EXPECT_EQ(reply_text(R"({"cmd":9,"dlt":"yes","autologin":true})"), R"({"autologin":0,"cmd":9,"dlt":1})");
    EXPECT_TRUE(data.get_auto_logon());

    // The MTU: stored when disconnected; a new session when connected, even
    // when it is unchanged.
    data.reset_profile();
    saved_account("alice@test", "pw", 7);
    to(CS_DISCONNECTED);
    EXPECT_EQ(reply_text(R"({"cmd":9,"tunnel":{"mtu":1280}})"), R"({"cmd":9,"tunnel":{"mtu":0}})");
    EXPECT_EQ(os.get_tun_mtu(), 1280);
    EXPECT_EQ(data.get_disconnect_reason(), DR_NONE);
    to(CS_CONNECTED);
    EXPECT_EQ(reply_text(R"({"cmd":9,"tunnel":{"mtu":1280}})"), R"({"cmd":9,"tunnel":{"mtu":0}})");
    EXPECT_EQ(data.get_disconnect_reason(), DR_RELOGIN);
    data.set_disconnect_reason(DR_NONE);
    EXPECT_EQ(reply_text(R"({"cmd":9,"algo_level":3})"), R"({"algo_level":0,"cmd":9})");
    EXPECT_EQ(data.get_disconnect_reason(), DR_RELOGIN);
    EXPECT_EQ(data.get_algo_level(), 3u);
    EXPECT_EQ(sink().count("set algo level 3"), 1u);

    // Saving: nothing changed and no "ignore_update" leaves the profile
    // file alone; "ignore_update" saves.
    to(CS_DISCONNECTED);
    data.set_auto_logon(true);
    ASSERT_TRUE(data.save());
    const std::string file = defs.get_config_file();
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    EXPECT_EQ(reply_text(R"({"cmd":9,"autologin":true})"), R"({"autologin":0,"cmd":9})");
    EXPECT_NE(::access(file.c_str(), F_OK), 0) << "saved without a change";
    EXPECT_EQ(reply_text(R"({"cmd":9,"autologin":true,"ignore_update":"3.1"})"),
              R"({"autologin":0,"cmd":9,"ignore_update":0})");
    EXPECT_EQ(::access(file.c_str(), F_OK), 0) << "not saved";
    EXPECT_EQ(data.get_ignore_ver(), "3.1");
    data.set_auto_logon(false);
}

TEST_F(uiHandlers, SetPacTable)
{
    proxy_auto_config &list = data.proxy_list();
    testutil::tempDir files("pac");
    const std::string file = files.write("p.dat", std::string("\x01", 1));
    struct c {
        const char *request;
        size_t patterns;  // held afterwards
        const char *name; // asked for afterwards
        int answer;
    } steps[] = {
        {R"({"cmd":26,"options":{"enable":true},"items":["*.svc.test","NAS"]})", 2, "db.svc.test", 1},
        {R"({"cmd":26,"items":["a.test"]})", 3, "a.test", 1},
        {R"({"cmd":26,"items":[]})", 3, "other.test", 0},
        {R"({"cmd":26,"options":{"enable":false},"items":["x.test"]})", 0, "x.test", 1},
        {R"({"cmd":26,"options":{"enable":true,"negation":true},"items":["a.test"]})", 1, "a.test", 0},
        // A file named by a client whose user is not known is never read.
        {nullptr, 0, "b.test", 0},
    };
    const std::string with_file = R"({"cmd":26,"options":{"enable":true,"file":")" + file + R"("}})";
    for (const auto &k : steps) {
        const std::string request = k.request ? k.request : with_file;
        SCOPED_TRACE(request);
        sink().clear();
        FJson r = ask(request);
        EXPECT_EQ(r["result"].asInt(), 0);
        EXPECT_TRUE(r.isMember("options") || r.isMember("items")) << "an echo";
        EXPECT_EQ(list.size(), k.patterns);
        EXPECT_EQ(list.Match(k.name), k.answer);
        if (!k.request) {
            EXPECT_EQ(sink().count("load pac file " + file), 1u);
            EXPECT_EQ(sink().count("pac size"), 0u);
        }
    }
    list.configure(false, "", false);
}

TEST_F(uiHandlers, WrongTypesEndTheRequest)
{
    const char *requests[] = {
        R"({"cmd":4,"account":{}})",   R"({"cmd":15,"acc":1})",        R"({"cmd":6,"id":5})",
        R"({"cmd":26,"items":[1]})",   R"({"cmd":26,"options":"on"})", R"({"cmd":13,"partner_id":7})",
        R"({"cmd":22,"password":[]})", R"({"cmd":7,"id":true})",       R"({"cmd":15,"del_all":"yes"})",
    };
    to(CS_DISCONNECTED);
    for (const char *text : requests) {
        SCOPED_TRACE(text);
        FJson request;
        FJsonReader reader;
        ASSERT_TRUE(reader.parse(text, request));
        EXPECT_EQ(reply_text(text), "{\"cmd\":" + std::to_string(request["cmd"].asInt()) + ",\"result\":1}");
    }
    EXPECT_EQ(ask(R"({"cmd":1})")["result"].asInt(), 0);
}

} // namespace
