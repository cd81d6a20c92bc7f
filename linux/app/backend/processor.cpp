#include "processor.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "dataCenter.h"
#include "productIdentity.h"
#include "serviceInterface.h"
#include "uiCommands.h"
#include "updateEvent.h"

namespace app {

namespace {

enum eventCode : int32_t {
    EV_STATE = 1,
    EV_DEVICE = 2,
    EV_SWITCH_RESULT = 3,
    EV_UPDATE = 4,
    EV_NETWORKS = 5,
};

constexpr uint32_t EVENT_WAIT_MS = 1000;
// The device list is read at most this often in answer to device events.
constexpr auto DEVICE_READ_INTERVAL = std::chrono::milliseconds(1000);
// Feature bit of a supernode that may be selected.
constexpr uint32_t FEATURE_SELECTABLE = 2;

// A decimal counter text; 0 when empty or not a number. Counters are 64-bit
// unsigned, beyond what a signed conversion holds.
uint64_t counter(const FJson &value)
{
    std::string text = value.asString();
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return 0;
    return strtoull(text.c_str(), nullptr, 10);
}

// Which way the daemon's update check ended (the page's sentence). An update
// is one with a version to offer; an event without a known "outcome" (an
// older daemon) gives "none found", its cause untold.
uint32_t update_outcome(const FJson &message)
{
    const FJson &version = message.get("version");
    if (version.type() == JT_STRING && !version.asString().empty())
        return UPDATE_OUTCOME_FOUND;
    const FJson &outcome = message.get(UPDATE_EVENT_OUTCOME);
    bool known =
        (outcome.type() == JT_INT || outcome.type() == JT_UINT) &&
        (outcome.asInt() == UPDATE_OUTCOME_UP_TO_DATE || outcome.asInt() == UPDATE_OUTCOME_NO_ANSWER);
    return known ? uint32_t(outcome.asInt()) : uint32_t(UPDATE_OUTCOME_NONE);
}

// A member read as an integer of either sign.
int32_t int_of(const FJson &value)
{
    return value.asInt();
}

// Runs one method; a reply member of an unexpected type (FJson throws a
// plain text) fails it instead of ending the thread.
template <typename Fn>
bool guarded(Fn body)
{
    try {
        return body();
    } catch (...) {
        return false;
    }
}

// The application's record of one device of a command 6 reply or a device
// event (the daemon names the directory name "ad_domain"; "adDomain" is read
// when that is absent).
deviceRecord device_of(const FJson &e, uint32_t kind)
{
    deviceRecord d;
    d.kind = kind;
    d.id = e.get("id").asString();
    d.name = e.get("name").asString();
    d.vip = e.get("vip").asString();
    d.feature = e.get("feature").asUInt();
    if (kind == DK_GATEWAY)
        return d;
    d.owner = e.get("owner").asString();
    d.domain = e.get("domain").asString();
    if (kind == DK_DEVICE)
        d.ad_domain = (e.isMember("ad_domain") ? e.get("ad_domain") : e.get("adDomain")).asString();
    d.device_class = e.get("device_class").asUInt();
    d.version = e.get("ver").asString();
    return d;
}

// Whole-item match in a comma-separated list.
bool in_list(const std::string &list, const std::string &id)
{
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        size_t end = comma == std::string::npos ? list.size() : comma;
        if (list.compare(start, end - start, id) == 0 && end - start == id.size())
            return true;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return false;
}

} // namespace

int processor::_request(FJson &object, int32_t code)
{
    object["cmd"] = code;
    std::string text = object.toString();
    char *reply = nullptr;
    int result = serviceInterface_request(text.c_str(), &reply);
    if (result == SR_OK && reply) {
        FJson parsed;
        FJsonReader reader;
        bool ok = reader.parse(reply, parsed);
        serviceInterface_free(reply);
        if (!ok)
            return SR_FAILED;
        object = std::move(parsed);
        return SR_OK;
    }
    serviceInterface_free(reply); // a text that came with a failure is not read
    return result;
}

bool processor::_get_event(FJson &event, uint32_t wait_ms)
{
    char *text = serviceInterface_get_event(wait_ms != 0 ? wait_ms : EVENT_WAIT_MS);
    if (!text)
        return false;
    FJsonReader reader;
    bool ok = reader.parse(text, event);
    serviceInterface_free(text);
    return ok;
}

bool processor::connect()
{
    dataCenter &dc = dataCenter::instance();
    FJson params(JT_OBJECT);
    params["partner_id"] = BUILTIN_PARTNER_ID;
    params["app_id"] = BUILTIN_APP_ID;
    params["device_class"] = uint32_t(PRODUCT_DEVICE_CLASS);
    params["ctl_unix_socket_path"] = CTL_SOCKET_PATH;
    params["sync_mode"] = false;
    const int r = serviceInterface_init(params.toString().c_str());
    dc.setOperatorGroup(r == SR_NOT_OPERATOR ? serviceInterface::instance().refused_group() : std::string());
    dc.setNotOperator(r == SR_NOT_OPERATOR); // the page says so, in words, with the group to join
    if (r != SR_OK)
        return false;
    dc.setConnected(true);
    dc.setStatusChanged(1);
    getInformation();
    if (dc.status() == CS_CONNECTED) {
        if (!getDevices())
            device_read_due_ = true;
        getNetworks();
        getSpeedHistory();
    }
    return true;
}

bool processor::getStatus()
{
    return guarded([this] {
        FJson o(JT_OBJECT);
        if (_request(o, UI_GET_STATUS) != SR_OK)
            return false;
        if (o.get("status").asUInt() != CS_CONNECTED) {
            dataCenter::instance().setNoAnswerMs(0);
            return true;
        }
        _store_traffic(o);
        return true;
    });
}

bool processor::watchStatus()
{
    return guarded([this] {
        FJson o(JT_OBJECT);
        if (_request(o, UI_GET_STATUS) != SR_OK)
            return false;
        dataCenter &dc = dataCenter::instance();
        const uint32_t s = o.get("status").asUInt();
        const uint32_t reason = s == 4 || s == 9 ? o.get("disconnect_reason").asUInt() : 0;
        if (s == CS_CONNECTED)
            _store_traffic(o);
        else
            dc.setNoAnswerMs(0);
        dc.setDisconnectReason(reason);
        dc.setStatus(s);
        return true;
    });
}

void processor::_store_traffic(const FJson &status)
{
    const FJson &ns = status.get("data").get("network_status");
    uint64_t rx = counter(ns.get("rx_bytes")), tx = counter(ns.get("tx_bytes"));
    uint64_t dlt_rx = counter(ns.get("dlt_rx_bytes")), dlt_tx = counter(ns.get("dlt_tx_bytes"));
    uint32_t rx_rate = ns.get("rx_speed").asUInt(), tx_rate = ns.get("tx_speed").asUInt();
    uint32_t dlt_rx_rate = ns.get("dlt_rx_speed").asUInt(), dlt_tx_rate = ns.get("dlt_tx_speed").asUInt();
    uint32_t latency = ns.get("latency").asUInt();
    // A daemon without the member reads as answering.
    const FJson &quiet = ns.get("no_answer_ms");
    uint32_t no_answer = quiet.type() == JT_INT || quiet.type() == JT_UINT ? quiet.asUInt() : 0;
    dataCenter &dc = dataCenter::instance();
    dc.setTraffic(rx, rx_rate, tx, tx_rate, dlt_rx, dlt_rx_rate, dlt_tx, dlt_tx_rate, latency);
    dc.setNoAnswerMs(no_answer);
}

bool processor::getInformation()
{
    return guarded([this] {
        FJson o(JT_OBJECT);
        if (_request(o, UI_GET_INFORMATION) != SR_OK)
            return false;
        dataCenter &dc = dataCenter::instance();
        const FJson &info = o.get("information"), &option = o.get("option");
        // Everything is read before anything is stored: a member of the
        // wrong type leaves the data centre as it was.
        std::string account = info.get("account").asString();
        std::vector<std::string> users;
        if (o.get("users").type() == JT_ARRAY)
            for (const FJson &u : o.get("users").elements())
                users.push_back(u.get("account").asString());
        uint32_t s = info.get("status").asUInt();
        bool reason_set = false;
        uint32_t reason = 0;
        if (s == 4 || s == 9) {
            reason = info.get("disconnect_reason").asUInt();
            reason_set = true;
        } else if (s == 6 || s == 7) {
            // Waiting for or running device registration reads as disconnected.
            reason = 4;
            reason_set = true;
            s = CS_DISCONNECTED;
        }
        std::string domain, vip, netid, snid, ticket;
        uint32_t timestamp = 0, feature = 0;
        bool snmode = false;
        if (s == CS_CONNECTED) {
            domain = info.get("domain").asString();
            vip = info.get("vip").asString();
            netid = info.get("netid").asString();
            snid = info.get("snid").asString();
            timestamp = info.get("timestamp").asUInt();
            ticket = info.get("ticket").asString();
            snmode = option.get("snmode").asBool();
            feature = option.get("vip_feature").asUInt();
        }
        bool dlt = option.get("dlt").asBool(), st = option.get("st").asBool();
        uint32_t algo = uint32_t(int_of(option.get("algo_level")));
        bool autologin = option.get("autologin").asBool();
        bool take_update = !dc.updatePending() && o.get("update_info").type() == JT_OBJECT;
        std::string version, weburl, ignored;
        if (take_update) {
            const FJson &u = o.get("update_info");
            version = u.get("version").asString();
            weburl = u.get("weburl").asString();
            ignored = u.get("ignore_ver").asString();
        }

        dc.setText(&dataTexts::account, account);
        dc.setUsers(std::move(users));
        if (reason_set)
            dc.setDisconnectReason(reason);
        dc.setStatus(s);
        if (s == CS_CONNECTED) {
            dc.setText(&dataTexts::domain, domain);
            dc.setText(&dataTexts::vip, vip);
            dc.setText(&dataTexts::netid, netid);
            dc.setText(&dataTexts::snid, snid);
            dc.setTimestamp(timestamp);
            dc.setTicket(ticket);
            dc.setSnmode(snmode);
            dc.setFeatureBits(feature);
        }
        dc.setDlt(dlt);
        dc.setSt(st);
        dc.setAlgoLevel(algo);
        dc.setAutologin(autologin);
        if (take_update) {
            dc.setText(&dataTexts::update_version, version);
            dc.setText(&dataTexts::update_weburl, weburl);
            dc.setText(&dataTexts::ignored_version, ignored);
            dc.setUpdatePending(true);
        }
        return true;
    });
}

bool processor::cancelLogon()
{
    FJson o(JT_OBJECT);
    int r = _request(o, UI_CANCEL);
    return r == SR_OK || r == SR_ACCEPTED;
}

bool processor::buildTunnel(const std::string &account, const std::string &password)
{
    FJson o(JT_OBJECT);
    o["account"] = account;
    o["password"] = password;
    int r = _request(o, UI_BUILD_TUNNEL);
    if (r == SR_OK || r == SR_ACCEPTED)
        return true;
    dataCenter::instance().setDisconnectReason(0);
    return false;
}

bool processor::getNetworks()
{
    return guarded([this] {
        FJson o(JT_OBJECT);
        if (_request(o, UI_GET_NETWORKS) != SR_OK)
            return false;
        std::string netid = o.get("netid").asString();
        std::vector<networkRecord> list;
        for (const FJson &n : o.get("data").elements())
            list.push_back({n.get("id").asString(), n.get("name").asString(), n.get("owner").asString()});
        dataCenter &dc = dataCenter::instance();
        dc.setText(&dataTexts::netid, netid);
        dc.setNetworks(std::move(list));
        return true;
    });
}

bool processor::getDevices()
{
    return guarded([this] {
        dataCenter &dc = dataCenter::instance();
        std::string current = dc.text(&dataTexts::snid);
        std::string selected;
        std::vector<deviceRecord> list;
        // Each device once, whatever a page repeats.
        std::unordered_set<std::string> ids;
        uint32_t version = 0;
        auto take = [&](const FJson &e, uint32_t kind) {
            deviceRecord d = device_of(e, kind);
            if (!d.id.empty() && !ids.insert(d.id).second)
                return;
            if (kind != DK_DEVICE && (d.feature & FEATURE_SELECTABLE) && in_list(current, d.id))
                selected += (selected.empty() ? "" : ",") + d.id;
            list.push_back(std::move(d));
        };
        // The daemon lists a large network in pages: a reply that is not
        // the last names the id it ended on ("after", the way on that holds
        // while devices come and go) and its position ("next", from a
        // daemon that knows no other way on).
        // Each request must move on, or the read ends: a daemon that
        // answered the same page again would otherwise be asked forever.
        std::string after;
        uint32_t offset = 0;
        for (;;) {
            FJson o(JT_OBJECT);
            if (!after.empty()) {
                o["after"] = after;
                o["version"] = version;
            } else if (offset != 0) {
                o["offset"] = offset;
            }
            if (_request(o, UI_GET_DEVICES) != SR_OK)
                return false;
            for (const FJson &e : o.get("devices").elements())
                take(e, DK_DEVICE);
            for (const FJson &e : o.get("smartnodes").elements())
                take(e, DK_SMARTNODE);
            for (const FJson &e : o.get("gateways").elements())
                take(e, DK_GATEWAY);
            // Devices that came or went while the pages were read ("changed")
            // arrive as events after this read and are applied then.
            const std::string way_on = o.get("after").asString();
            const FJson &next = o.get("next");
            if (!way_on.empty() && way_on > after) {
                after = way_on;
                version = o.get("version").asUInt();
            } else if (way_on.empty() && after.empty() && next.type() != JT_NULL && next.asUInt() > offset) {
                offset = next.asUInt();
            } else {
                break;
            }
        }
        dc.setText(&dataTexts::selected_sn, selected);
        dc.setDevices(std::move(list));
        return true;
    });
}

bool processor::switchNetwork(const std::string &id)
{
    FJson o(JT_OBJECT);
    o["id"] = id;
    // What the result is checked against when it comes.
    dataCenter::instance().setText(&dataTexts::switch_asked, id);
    int r = _request(o, UI_SWITCH_NETWORK);
    return r == SR_OK || r == SR_ACCEPTED;
}

bool processor::disconnect()
{
    FJson o(JT_OBJECT);
    int r = _request(o, UI_DISCONNECT);
    return r == SR_OK || r == SR_ACCEPTED;
}

bool processor::_option(const char *member, const FJson &value, int32_t *code)
{
    int32_t result = SR_FAILED;
    bool ok = guarded([&] {
        FJson o(JT_OBJECT);
        o[member] = value;
        result = _request(o, UI_OPTION);
        if (result != SR_OK)
            return false;
        result = o.get(member).asInt();
        return result == 0;
    });
    if (code)
        *code = ok ? 0 : (result == 0 ? SR_FAILED : result);
    return ok;
}

bool processor::setAutologin(bool on, int32_t *code)
{
    return _option("autologin", FJson(on), code);
}
bool processor::switchDLT(bool on, int32_t *code)
{
    return _option("dlt", FJson(on), code);
}
bool processor::switchST(bool on, int32_t *code)
{
    return _option("st", FJson(on), code);
}
bool processor::setAlgoLevel(int32_t level, int32_t *code)
{
    return _option("algo_level", FJson(level), code);
}

bool processor::ignoreUpdate(bool ignore)
{
    dataCenter &dc = dataCenter::instance();
    std::string version = ignore ? dc.text(&dataTexts::update_version) : std::string();
    if (!_option("ignore_update", FJson(version)))
        return false;
    dc.setText(&dataTexts::ignored_version, version);
    return true;
}

bool processor::getSpeedHistory()
{
    return guarded([this] {
        FJson o(JT_OBJECT);
        if (_request(o, UI_GET_SPEED) != SR_OK)
            return false;
        dataCenter::instance().history().load(o);
        return true;
    });
}

bool processor::checkUpdate()
{
    FJson o(JT_OBJECT);
    if (_request(o, UI_CHECK_UPDATE) != SR_OK)
        return false;
    dataCenter::instance().setUpdateArmed(true);
    return ignoreUpdate(false);
}

bool processor::selectSupernode(const std::string &id)
{
    FJson o(JT_OBJECT);
    o["id"] = id;
    if (_request(o, UI_SELECT_SN) != SR_OK)
        return false;
    dataCenter &dc = dataCenter::instance();
    dc.setText(&dataTexts::snid, id);
    dc.setText(&dataTexts::selected_sn, id);
    return true;
}

bool processor::delAccount(const std::string &acc)
{
    FJson o(JT_OBJECT);
    o["acc"] = acc;
    if (_request(o, UI_DELETE_ACCOUNT) != SR_OK)
        return false;
    dataCenter::instance().removeUser(acc);
    return true;
}

void processor::_device_refresh(changeFlags &flags, bool now)
{
    const auto t = std::chrono::steady_clock::now();
    if (!now && (!device_read_due_ || t - last_device_read_ < DEVICE_READ_INTERVAL))
        return;
    device_read_due_ = false;
    last_device_read_ = t;
    flags.device = 1;
    getInformation();
    // A read that failed (a page not answered in time on a busy machine) is
    // made again after the interval: the list would otherwise stay as it
    // was until the daemon's next list event.
    if (!getDevices())
        device_read_due_ = true;
}

void processor::waitEvent(changeFlags &flags)
{
    flags = changeFlags();
    FJson event;
    // While a read is put off, the wait ends when it falls due.
    uint32_t wait_ms = EVENT_WAIT_MS;
    if (device_read_due_) {
        const auto left = last_device_read_ + DEVICE_READ_INTERVAL - std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        wait_ms = uint32_t(std::clamp<int64_t>(ms, 1, EVENT_WAIT_MS));
    }
    if (!_get_event(event, wait_ms)) {
        _device_refresh(flags, false);
        return;
    }
    dataCenter &dc = dataCenter::instance();
    bool read_devices = false;
    bool switched = false;
    try {
        const FJson &message = event.get("message");
        switch (event.get("event").asInt()) {
        case EV_STATE:
            flags.status = 1;
            if (message.get("to").asInt() == int32_t(CS_CONNECTED)) {
                getSpeedHistory();
                flags.network = 1;
                read_devices = true;
            }
            break;
        case EV_DEVICE: {
            // A device that came, changed or went carries its record: it is
            // applied to the list as it stands. A read of the whole list is
            // left for "device list changed" (the daemon folded changes it
            // could not queue) and for supernodes and gateways (the exits
            // chosen follow them).
            const std::string status = message.get("status").asString();
            const std::string id = message.get("id").asString();
            if ((status == "online" || status == "offline") && !id.empty() &&
                message.get("device_type").asUInt() == DK_DEVICE) {
                if (dc.applyDevice(device_of(message, DK_DEVICE), status == "online"))
                    flags.device = 1;
            } else {
                device_read_due_ = true;
            }
            break;
        }
        case EV_SWITCH_RESULT: {
            uint32_t result = message.get("result").asUInt();
            std::string id = message.get("id").asString();
            flags.cmd_result = flags.network = 1;
            read_devices = true;
            dc.setWaitCmd(UI_SWITCH_NETWORK);
            dc.setWaitResult(result);
            dc.setSwitchElsewhere(false);
            dc.setText(&dataTexts::netid, id);
            switched = result == 0;
            break;
        }
        case EV_UPDATE: {
            flags.cmd_result = 1;
            dc.setWaitCmd(UI_CHECK_UPDATE);
            dc.setWaitResult(update_outcome(message));
            getInformation();
            break;
        }
        case EV_NETWORKS:
            flags.network = 1;
            break;
        default:
            break;
        }
    } catch (...) {
        // A wrong-typed member: what was set so far stands, no refresh.
        return;
    }
    if (flags.status)
        getInformation();
    if (flags.network)
        getNetworks();
    if (switched) {
        // "Done" is checked against the network the daemon now calls
        // current (read just above), not taken on trust.
        dataTexts texts = dc.texts();
        dc.setSwitchElsewhere(!texts.switch_asked.empty() && texts.netid != texts.switch_asked);
        dc.setText(&dataTexts::switch_asked, std::string());
    }
    // A state or switch change reads the list at once; a device event that
    // asks for a read waits for the interval.
    _device_refresh(flags, read_devices);
}

void processor::close()
{
    serviceInterface_uninit();
}

} // namespace app
