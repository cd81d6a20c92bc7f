/*
 * Runs the log-on to the AS over one connection, as_, and stores what it learns in the shared
 * dataCenter. logon drives the steps in a fixed order: a two-step handshake that sets the session
 * keys, the device log-on, the server list and, for an account without a network id, the network
 * list and the first switch. Each step returns 0 or a result code, and the first nonzero one ends
 * the run and closes the connection. The device reply decides whether the server list is fetched
 * or only sorted again.
 */
#include "control/serverInterface.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <span>

#include "control/Geoip.h"
#include "control/asAuthLoop.h"
#include "control/asCandidates.h"
#include "control/asCommands.h"
#include "control/asDeviceLogon.h"
#include "control/asGeoList.h"
#include "control/asSessionState.h"
#include "control/dataCenter.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "os/dnsHelper.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"
#include "services/savedPasswordRule.h"

namespace {

// The second number counts slices: resolve below asks for 10 slices per DNS try, so two tries wait
// {100, 20}.
constexpr waitTimeout SEND_WAIT{100, 30};
constexpr waitTimeout AUTH_READ_WAIT{100, 100}; // R1, R2, device log-on
constexpr waitTimeout REPLY_WAIT{100, 30};      // commands 12, 5, 6
constexpr waitTimeout CONNECT_WAIT{100, 50};
constexpr waitTimeout GATEWAY_DNS_WAIT{100, 50};
constexpr uint32_t DNS_SLICES_PER_TRY = 10;

std::string dns_list(dataCenter &state)
{
    std::string list = state.get_usable_dns();
    return list.empty() ? state.get_local_dns() : list;
}

std::string as_host(dataCenter &state)
{
    localtionDefsBase *defs = state.get_local_defs();
    return defs ? defs->get_as_host() : std::string();
}

// One read of a reply into owned bytes (a terminating zero follows them).
struct asReply {
    uint16_t command = 0;
    uint16_t result = 0;
    std::string data;
};

// The expected command goes in and the received one comes back in out.command, so a caller that
// cares compares them itself. A failed read or an empty payload leaves out.data as it was.
asReadResult read_reply(communicationServer &as, uint16_t expected, waitTimeout wait, asReply &out)
{
    out.command = expected;
    uint32_t length = 0;
    asPacketData data;
    asReadResult r = as.read_message(out.command, length, out.result, data, wait);
    // The shorter of the announced length and the bytes held is copied: a length of 500 with 200
    // bytes gives 200.
    if (r == asReadResult::ok && !data.empty())
        out.data.assign(reinterpret_cast<const char *>(data.bytes.data()),
                        std::min<size_t>(length, data.bytes.size()));
    return r;
}

// The hooks of the AS choice loop, over the session's socket and the state.
class authHooks : public asAuthHooks {
public:
    // The two steps are closures over locals of _auth, and the state, socket and stop flag are
    // held by reference, so the hooks must not outlive that call.
    authHooks(dataCenter &state, communicationServer &as, const std::atomic<bool> &stop,
              std::function<int(asCandidate &)> s1, std::function<int()> s2)
        : state_(state), as_(as), stop_(stop), step1_(std::move(s1)), step2_(std::move(s2))
    {}
    bool cancelled() override { return state().is_cancelled(); }
    bool stopped() override { return stop_.load(); }
    bool uplink_present() override { return !uplink || uplink(); }
    std::function<bool()> uplink;
    bool resolve(const asCandidate &name, uint32_t family, uint32_t dns_tries, ipAddress &out) override
    {
        bool ok = host2ip(name.host, dns_list(state()), out, family,
                          waitTimeout{100, DNS_SLICES_PER_TRY * dns_tries}, state().cancel_flag());
        if (ok) {
            resolved_name_ = name.host;
            resolved_ = out;
        }
        return ok;
    }
    bool connect(const ipAddress &address, uint16_t port, bool &unreachable) override
    {
        return as_.connect(address, port, CONNECT_WAIT, &unreachable);
    }
    int step1(asCandidate &redirect) override { return step1_(redirect); }
    int step2() override { return step2_(); }
    // The session's AS; the profile's control server only once the
    // handshake has authenticated (serverInterface::_auth decides).
    void store_connected(const ipAddress &address, uint16_t port) override
    {
        connected_ = address;
        connected_port_ = port;
        state().set_as_family(address.family);
        state().set_as_address(address);
    }
    // The host of the connection: the name it was resolved from, or its address.
    std::string connected_host() const
    {
        // The last resolved name counts only if its address is the one connected to. Otherwise the
        // address itself is returned as text, so _auth does not take the name of another candidate
        // for the proved host.
        if (!resolved_name_.empty() && ipAddress::equal(resolved_, connected_))
            return resolved_name_;
        return ip_to_string(connected_);
    }
    ipAddress connected_{};
    uint16_t connected_port_ = 0;
    void set_auth_step(uint32_t step) override { state().set_auth_step(step); }

private:
    dataCenter &state() const { return state_; }
    dataCenter &state_;
    communicationServer &as_;
    const std::atomic<bool> &stop_;
    std::function<int(asCandidate &)> step1_;
    std::function<int()> step2_;
    std::string resolved_name_; // the last name resolved, and its address
    ipAddress resolved_{};
};

} // namespace

serverInterface::serverInterface(dataCenter &state, eventsCenter &events, connectedCondition &steps,
                                 Geoip &geo)
    : state_(state), events_(events), steps_(steps), geo_(geo), clock_(&system_clock())
{
    // The socket gets the same cancel flag that the DNS lookups use, so one cancel reaches both.
    as_.set_cancel_flag(state_.cancel_flag());
}

serverInterface::~serverInterface()
{
    // Quietly, as the process may be ending: the threads first, then what
    // they use.
    stop_.store(true);
    msg_event_.signal();
    as_.shut_down();
    reader_thread_.join();
    handle_thread_.join();
    msg_event_.close();
    while (asMessage *m = queue_.pop())
        delete m;
    as_.close();
}

void serverInterface::set_clock(daemonClock *clock)
{
    clock_ = clock != nullptr ? clock : &system_clock();
}

bool serverInterface::_cancel_seen()
{
    if (!state().is_cancelled())
        return false;
    OLOG(LL_W, LM_AUTH, "got logon cancel signal.");
    return true;
}

// Maps a server code to a result code and also carries out the account change the code asks for,
// so it is not a plain lookup. Both handshake steps call it for that change alone and drop the
// returned value.
int serverInterface::_server_code_to_result(uint32_t code)
{
    asCodeEffect effect = AS_EFFECT_NONE;
    int r = as_server_code_to_result(code, &effect);
    dataCenter &dc = state();
    if (effect == AS_EFFECT_CLEAR_CURRENT_ACCOUNT) {
        dc.clear_current_account();
    } else if (effect == AS_EFFECT_DELETE_CURRENT_ACCOUNT) {
        std::string account = dc.get_current_account_name();
        if (!account.empty() && dc.delete_user(account))
            dc.save();
    }
    return r;
}

// Whether the account has a network id is settled before the handshake. One that has sends it in
// the device log-on and skips the list and the switch. stop_ is lowered first, since a stop left
// from an earlier session would be reported by the stopped hook.
int serverInterface::logon()
{
    dataCenter &dc = state();
    geo_update_.store(false);
    first_switch_.store(true);
    stop_.store(false);
    const std::string network_id = dc.get_account_network_id();
    int result;
    // A loop that runs once: each break leads to the one place that closes the connection, so a
    // step may fail without closing it.
    do {
        dc.set_auth_step(AS_AUTH_BEGIN);
        if ((result = _auth()) != 0)
            break;
        dc.set_auth_step(AS_DEVICE_LOGON);
        if ((result = _device_logon()) != 0)
            break;
        dc.set_auth_step(AS_SERVER_LIST);
        if ((result = _get_servers_info()) != 0)
            break;
        if (network_id.empty()) {
            dc.set_auth_step(AS_NETWORK_LIST);
            if ((result = _get_networks()) != 0)
                break;
            dc.set_auth_step(AS_NETWORK_SWITCH);
            if ((result = _switch_network(dc.get_account_network_id())) != 0)
                break;
        }
        result = _start() ? 0 : AS_LOGON_NOT_AVAILABLE;
    } while (false);
    if (result != 0)
        as_.close();
    return result;
}

// Leaves the choice of AS to as_auth_loop, then decides whether the server reached may become the
// stored control server. A refusal there does not fail the log-on: the session goes on with the
// connected AS.
int serverInterface::_auth()
{
    dataCenter &dc = state();
    asControlServer cs;
    dc.get_control_server(cs.v4, cs.v6, cs.port);
    cs.as_family = dc.get_as_family();
    // The list is read under its own lock and copied into the candidates,
    // so a profile reset meanwhile cannot pull it from under the walk.
    std::vector<asCandidate> candidates = as_build_candidates(cs, dc.get_as_servers(), as_host(dc));

    // One handshake per connection; the steps share it.
    std::unique_ptr<asHandshake> hs;
    // Step 2 works on the handshake that step 1 began. Each step 1 replaces it, so a new
    // connection or a redirect starts with nothing from the last exchange. Step 2 without a step 1
    // yields LR_BAD_REPLY.
    authHooks hooks(
        dc, as_, stop_,
        [&](asCandidate &redirect) {
            hs = std::make_unique<asHandshake>();
            return _auth_step1(*hs, redirect);
        },
        [&]() { return hs ? _auth_step2(*hs) : int(LR_BAD_REPLY); });
    hooks.uplink = uplink_probe_;
    const int r = as_auth_loop(candidates, hooks, *clock_);
    if (r != 0)
        return r;
    // Authenticated. The control server is what every later log-on, with
    // any account's saved password, tries first: only a log-on that proves
    // the machine's own AS names it, never a host and password of a
    // client's choosing.
    proved_host_ = hooks.connected_host();
    const std::string account = dc.get_login_account();
    userRecord record;
    bool known = false;
    for (const userRecord &u : dc.get_users())
        if (u.account == account) {
            record = u;
            known = true;
        }
    if (logon_may_name_control_server(known ? &record : nullptr, dc.get_password(), proved_host_))
        dc.set_control_server(hooks.connected_, hooks.connected_port_);
    else
        OLOG(LL_I, LM_AUTH, "control server kept: %s is not the account's proved AS", proved_host_.c_str());
    return 0;
}

// Sends I1 and reads R1. The cancel test comes before the read result is looked at, so a read
// broken off by a cancel is reported as LR_CANCELLED and not as a read error.
int serverInterface::_auth_step1(asHandshake &hs, asCandidate &redirect)
{
    dataCenter &dc = state();
    asAuthInput input;
    input.account = dc.get_login_account();
    input.password = dc.get_password();
    input.password_is_hash = dc.get_password_is_hash();
    input.partner_id = dc.get_partner_id();
    input.app_id = dc.get_app_id();
    std::string i1;
    int r = hs.build_i1(input, i1);
    if (r != 0) {
        as_.close();
        return r;
    }
    // Stored back so that _device_logon later saves the same form of the hash that was used here.
    if (input.password_is_hash)
        dc.set_password(input.password, true); // lower-cased
    // The handshake core logs "uid = %s" and "send message I1" as it builds.
    if (as_.send_message(CNC_AUTH1, uint32_t(i1.size()), 0, reinterpret_cast<const uint8_t *>(i1.data()),
                         SEND_WAIT) != commResult::ok) {
        OLOG(LL_E, LM_AUTH, "can not send message I1.");
        as_.close();
        return LR_NOT_SENT;
    }
    if (_cancel_seen())
        return LR_CANCELLED;
    OLOG(LL_D, LM_AUTH, "read message R1.");
    asReply r1;
    asReadResult rr = read_reply(as_, CNC_AUTH1, AUTH_READ_WAIT, r1);
    if (_cancel_seen())
        return LR_CANCELLED;
    if (rr != asReadResult::ok) {
        OLOG(LL_E, LM_AUTH, "can not read message R1, error is %d", code_of(rr));
        as_.close();
        return code_of(rr);
    }
    asCodeEffect effect = AS_EFFECT_NONE;
    r = hs.accept_r1(r1.command, r1.result, reinterpret_cast<const uint8_t *>(r1.data.data()), r1.data.size(),
                     redirect, &effect);
    if (effect != AS_EFFECT_NONE)
        _server_code_to_result(r1.result); // the profile change only; r is already mapped
    if (r != 0)
        as_.close();
    return r;
}

int serverInterface::_auth_step2(asHandshake &hs)
{
    std::string i2; // "send message I2" is the handshake core's line
    int r = hs.build_i2(i2);
    if (r != 0) {
        as_.close();
        return r;
    }
    if (as_.send_message(CNC_AUTH2, uint32_t(i2.size()), 0, reinterpret_cast<const uint8_t *>(i2.data()),
                         SEND_WAIT) != commResult::ok) {
        OLOG(LL_E, LM_AUTH, "can not send message I2.");
        as_.close();
        return LR_NOT_SENT;
    }
    if (_cancel_seen())
        return LR_CANCELLED;
    OLOG(LL_D, LM_AUTH, "read message R2.");
    asReply r2;
    asReadResult rr = read_reply(as_, CNC_AUTH2, AUTH_READ_WAIT, r2);
    if (_cancel_seen())
        return LR_CANCELLED;
    if (rr != asReadResult::ok) {
        OLOG(LL_E, LM_AUTH, "can not read message R2, error is %d", code_of(rr));
        as_.close();
        return code_of(rr);
    }
    asCodeEffect effect = AS_EFFECT_NONE;
    r = hs.accept_r2(r2.command, r2.result, reinterpret_cast<const uint8_t *>(r2.data.data()), r2.data.size(),
                     &effect);
    if (effect != AS_EFFECT_NONE)
        _server_code_to_result(r2.result);
    if (r != 0) {
        as_.close();
        return r;
    }
    // Keys are taken only after R2 is accepted, and each direction has its own key and IV. The
    // device log-on is the first message sent after they are set.
    asSessionKeys keys;
    if (!hs.session_keys(keys)) {
        as_.close();
        return LR_BAD_REPLY;
    }
    as_.set_decrypt_key(keys.recv_key, keys.recv_iv);
    as_.set_encrypt_key(keys.send_key, keys.send_iv);
    memset(&keys, 0, sizeof(keys));
    return LR_OK;
}

// Returns the gateway in the address family of the AS, or an all-zero address when the text is
// empty or the lookup fails. The caller stores that zero address without failing the log-on.
ipAddress serverInterface::_resolve_gateway(const std::string &text)
{
    ipAddress gw{};
    if (text.empty() || !host2ip(text, dns_list(state()), gw, state().get_as_family(), GATEWAY_DNS_WAIT,
                                 state().cancel_flag()))
        return ipAddress{};
    // The lookup may answer in the other family. On an IPv6 session an IPv4 result is wrapped into
    // an embedded IPv6 address, and on an IPv4 session the reverse is done; a matching family
    // passes unchanged.
    const uint32_t family = state().get_as_family();
    if (family == IP_FAMILY_V6 && gw.family == IP_FAMILY_V4) {
        ipAddress v6 = ipv4_to_embedded_ipv6(gw);
        OLOG(LL_D, LM_AUTH, "ipv4 to ipv6: %s -> %s", ip_to_string(gw).c_str(), ip_to_string(v6).c_str());
        gw = v6;
    } else if (family == IP_FAMILY_V4 && gw.family == IP_FAMILY_V6) {
        ipAddress v4 = embedded_ipv6_to_ipv4(gw);
        OLOG(LL_D, LM_AUTH, "ipv6 to ipv4: %s -> %s", ip_to_string(gw).c_str(), ip_to_string(v4).c_str());
        gw = v4;
    }
    return gw;
}

// Registers the device over the authenticated connection and applies the reply to the account,
// session, region and gateway. None of the reply's fields is stored before the command matches,
// the result is zero and the body parses. Failures return with the socket open; logon closes it.
int serverInterface::_device_logon()
{
    dataCenter &dc = state();
    osInterfaceBase *os = dc.get_os_interface();
    OLOG(LL_D, LM_AUTH, "device logon begin.");
    if (os)
        os->get_system_info();

    deviceLogonRequest req;
    if (os) {
        req.machine_id = os->get_machine_id();
        req.osver = os->get_os_release();
        req.x64 = os->is_64bit();
        req.device_class = os->get_device_class();
    }
    req.name = dc.get_account_devname();
    if (req.name.empty() && os)
        req.name = os->get_host_name();
    // The stamp of the AS list held here goes out, and sgeo_update in the reply says whether
    // _get_servers_info should ask for a new list.
    req.sgeo = dc.get_as_servers().get_stamp();
    req.devid = dc.get_account_devid();
    req.aux_auth_mode = dc.get_aux_auth_mode();
    // The value goes out only with a nonzero mode. Both are reset once a reply is accepted, so
    // they serve one successful log-on.
    if (req.aux_auth_mode != 0)
        req.aux_auth_value = dc.get_aux_auth_value();
    localtionDefsBase *defs = dc.get_local_defs();
    req.version = defs ? defs->get_version() : std::string();
    req.network_id = dc.get_account_network_id();
    FJson object = device_logon_object(req);
    if (os)
        os->fill_device_logon_request(object);
    const std::string text = device_logon_text(object);
    OLOG(LL_D, LM_AUTH, "device information: \n%s", text.c_str());

    if (_cancel_seen())
        return LR_CANCELLED;
    OLOG(LL_D, LM_AUTH, "send CNC_DEVICE message.");
    if (as_.send_message(CNC_DEVICE, uint32_t(text.size()), 0, reinterpret_cast<const uint8_t *>(text.data()),
                         SEND_WAIT) != commResult::ok) {
        OLOG(LL_E, LM_AUTH, "can not send device register message.");
        return LR_NOT_SENT;
    }
    if (_cancel_seen())
        return LR_CANCELLED;
    OLOG(LL_D, LM_AUTH, "read message CNC_DEVICE.");
    asReply reply;
    asReadResult rr = read_reply(as_, CNC_DEVICE, AUTH_READ_WAIT, reply);
    if (rr != asReadResult::ok) {
        OLOG(LL_E, LM_AUTH, "read device register response message error: %d.", code_of(rr));
        return code_of(rr);
    }
    // read_reply hands back whatever command arrived, so a message of another kind is turned away
    // here before its result is read.
    if (reply.command != CNC_DEVICE) {
        OLOG(LL_E, LM_AUTH, "receive mismatched device registe resposne message.");
        return LR_BAD_REPLY;
    }
    if (reply.result != 0) {
        OLOG(LL_E, LM_AUTH, "can not register device, error is %d", reply.result);
        // A reason that was set earlier is kept: result 2 marks the registration failure only
        // while the reason is still 0.
        if (reply.result == 2 && dc.get_disconnect_reason() == 0)
            dc.set_disconnect_reason(DR_REGISTER_FAILED);
        return _server_code_to_result(reply.result);
    }
    deviceLogonReply parsed;
    if (parse_device_logon_reply(reply.data.data(), reply.data.size(), as_host(dc), parsed) != 0)
        return LR_BAD_REPLY; // logged by the reader
    OLOG(LL_D, LM_AUTH, "Device logon:%s", reply.data.c_str());

    // ---- apply the reply ----
    dc.set_aux_auth(0, "");
    // The account is written only now, with the devid the server returned; a log-on that failed
    // earlier does not reach this call.
    dc.set_user(dc.get_login_account(), dc.get_password(), dc.get_password_is_hash(), parsed.devid);
    // The password now saved goes, from here on, only where it proved itself.
    dc.set_account_as_host(proved_host_);
    if (!parsed.name.empty())
        dc.set_account_devname(parsed.name);
    dc.apply_account_options();

    // The session is read, changed and written back whole, so fields not assigned below keep their
    // values. Subnets are replaced as a set only when the reply has them, and an empty set then
    // clears the old one.
    sessionInfo session = dc.get_session();
    session.userid = parsed.userid;
    session.ticket = parsed.ticket;
    session.admin_token = parsed.ticket_md5;
    session.own_device_name = parsed.devdomain;
    session.partner_feature = parsed.partner_feature;
    session.smartnode = parsed.smartnode ? 1 : 0;
    session.api_gw_info = parsed.api_gw_info;
    if (parsed.has_subnet) {
        session.subnets.clear();
        for (const deviceSubnet &s : parsed.subnets)
            session.subnets.emplace_back(s.net, s.mask);
    }
    session.feature = parsed.feature;
    dc.set_session(session);

    // The value is stored first and then tested as stored. With 3, 3 & 4 is 0 and the algo level
    // becomes 2; with 5, 5 & 4 is 4 and the level stays as it is.
    dc.set_account_vip_feature(parsed.vip);
    if ((dc.get_account_vip_feature() & 4u) == 0)
        dc.set_account_algo_level(2);
    dc.set_region_code(parsed.nation);
    geo_.set_region(parsed.nation);
    geo_update_.store(parsed.sgeo_update);

    gatewayEndpoint gw;
    gw.address = _resolve_gateway(parsed.gw_ip);
    gw.port = parsed.gw_port;
    gw.tuntimeout = parsed.tuntimeout;
    dc.set_gateway_endpoint(gw);
    if (parsed.has_lc_info) {
        // Log channel data that cannot be used throws a text pointer. It is caught here so that
        // the log-on goes on without the channel.
        try {
            _start_log_channel(parsed.lc_info);
        } catch (const char *what) {
            OLOG(LL_W, LM_AUTH, "log channel information dropped: %s", what);
        }
    }

    // The raw reply is parsed a second time so the OS layer gets the full object, not just the
    // fields kept in parsed. If that fails, its hook is skipped and the log-on still succeeds.
    FJson response;
    FJsonReader reader;
    if (os && reader.parse(reply.data, response))
        os->on_device_logon_response(response);
    // Saved before the last cancel test, so a cancel at this point ends the log-on but keeps the
    // device id and the other account changes.
    dc.save();
    OLOG(LL_I, LM_AUTH, "device logon succ.");
    if (_cancel_seen())
        return LR_CANCELLED;
    return LR_OK;
}

// One exchange for the three commands sent after the device log-on. A transport failure comes back
// as its own code; a nonzero server result is mapped by _server_code_to_result, which may also
// clear or delete the account. reply is written on success only.
int serverInterface::_request(uint16_t command, const std::string &body, std::string &reply)
{
    if (_cancel_seen())
        return LR_CANCELLED;
    commResult sent =
        as_.send_message(command, uint32_t(body.size()), 0,
                         body.empty() ? nullptr : reinterpret_cast<const uint8_t *>(body.data()), SEND_WAIT);
    if (sent != commResult::ok) {
        if (command == CNC_SERVERS_INFO)
            OLOG(LL_E, LM_AS, "send get geo request fail with code %d", code_of(sent));
        else if (command == CNC_NETWORKS)
            OLOG(LL_E, LM_AS, "send get network information request fail with code %d", code_of(sent));
        else
            OLOG(LL_E, LM_AS, "send switch network request fail with code %d", code_of(sent));
        return code_of(sent);
    }
    if (_cancel_seen())
        return LR_CANCELLED;
    asReply r;
    asReadResult rr = read_reply(as_, command, REPLY_WAIT, r);
    if (rr != asReadResult::ok) {
        OLOG(LL_E, LM_AS, "read message fail with code %d", code_of(rr));
        return code_of(rr);
    }
    if (_cancel_seen())
        return LR_CANCELLED;
    if (r.result != 0) {
        OLOG(LL_E, LM_AS, "server response error %d", r.result);
        return _server_code_to_result(r.result);
    }
    reply = std::move(r.data);
    return LR_OK;
}

// Brings the AS list in line with the stored control server. Without an update the held list is
// only sorted again under its old stamp, with no traffic; otherwise the reply is applied. A reply
// that yields no servers still returns LR_OK.
int serverInterface::_get_servers_info()
{
    dataCenter &dc = state();
    OLOG(LL_D, LM_AS, "get app servers information.");
    ipAddress v4{}, v6{};
    uint16_t port = 0;
    dc.get_control_server(v4, v6, port);
    const ipAddress &current = dc.get_as_family() == IP_FAMILY_V6 ? v6 : v4;
    asGeoList &geo = dc.get_as_servers();
    if (!geo_update_.load()) {
        geo.resort(geo.get_stamp(), current, port);
        return LR_OK;
    }
    std::string data;
    int r = _request(CNC_SERVERS_INFO, std::string(), data);
    if (r != 0)
        return r;
    size_t count =
        as_apply_server_list(geo, reinterpret_cast<const uint8_t *>(data.data()), data.size(), current, port);
    OLOG(LL_I, LM_AS, "%d app server(s) parsed.", int(count));
    return LR_OK;
}

// Parses into a local list and replaces the stored networks only when the whole reply was read, so
// a malformed reply leaves them as they were.
int serverInterface::_get_networks()
{
    OLOG(LL_D, LM_AS, "getting networks information.");
    std::string data;
    int r = _request(CNC_NETWORKS, std::string(), data);
    if (r != 0)
        return r;
    OLOG(LL_D, LM_AS, "Networks: %s", data.c_str());
    FJson root;
    FJsonReader reader;
    std::vector<networkRecord> list;
    bool parsed = reader.parse(data, root) && root.type() == JT_OBJECT;
    if (parsed) {
        try {
            _parse_networks(root.get("networks"), list);
        } catch (const char *) {
            parsed = false;
        }
    }
    if (!parsed) {
        OLOG(LL_E, LM_AS, "can not parse network information.");
        return LR_BAD_REPLY;
    }
    as_replace_networks(state(), list);
    OLOG(LL_I, LM_AS, "get networks information succ.");
    return LR_OK;
}

// The request is a JSON object with the one field netid. A zero result is not enough: the reply
// must also be a JSON object that _process_message_switch takes without throwing, or the log-on
// ends with LR_BAD_REPLY.
int serverInterface::_switch_network(const std::string &network_id)
{
    OLOG(LL_D, LM_AS, "switch network : %s.", network_id.c_str());
    FJson body(JT_OBJECT);
    body["netid"] = network_id;
    std::string data;
    int r = _request(CNC_SWITCH_NETWORK, body.toString(), data);
    if (r != 0)
        return r;
    OLOG(LL_V, LM_AS, "%s", data.c_str());
    FJson root;
    FJsonReader reader;
    if (!reader.parse(data, root) || root.type() != JT_OBJECT) {
        OLOG(LL_E, LM_AS, "can not parse response information.");
        return LR_BAD_REPLY;
    }
    // Applied as the switch push is; this reply is the session's first switch.
    uint32_t reason = DR_NONE;
    try {
        _process_message_switch(root, 0, reason);
    } catch (const char *) {
        OLOG(LL_E, LM_AS, "can not parse response information.");
        return LR_BAD_REPLY;
    }
    OLOG(LL_I, LM_AS, "switch network succ.");
    return LR_OK;
}
