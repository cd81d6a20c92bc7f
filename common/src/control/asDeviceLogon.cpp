/*
 * Turns a device log-on request into JSON text and reads the AS reply into a plain struct. The
 * request goes through an object first, so members can be added before the text is written in its
 * fixed order. The reply is read through a small typed reader that treats null like an absent
 * member and remembers the first member of a wrong type. Reading carries on after such a member,
 * and the error is returned at the end.
 */
#include "control/asDeviceLogon.h"

#include <arpa/inet.h>

#include "control/asHandshake.h"
#include "foundation/logger.h"
#include "foundation/md5.h"

namespace {

// The request's members in the order the AS reads them.
const char *const KEY_ORDER[] = {"machineId",    "osver", "name",        "X64",
                                 "sgeo",         "devid", "deviceClass", "auxAuthMode",
                                 "auxAuthValue", "lang",  "version",     "networkid"};

// A member read with its type checked; `bad` names the first wrong one.
struct memberReader {
    // Held by reference, so the parsed object must outlive the reader and the pointers that get
    // returns.
    const FJson &object;
    // Points at the key passed in and not at a copy; the callers here pass string literals, which
    // stay valid.
    const char *bad = nullptr;

    const FJson *get(const char *key)
    {
        const FJson &v = object.get(key);
        return v.type() == JT_NULL ? nullptr : &v;
    }
    std::string text(const char *key)
    {
        const FJson *v = get(key);
        if (!v)
            return {};
        if (v->type() != JT_STRING) {
            // Keeps an earlier name if there is one, so the log shows the first wrong member and
            // not the last.
            bad = bad ? bad : key;
            return {};
        }
        return v->asString();
    }
    uint32_t number(const char *key, uint32_t absent)
    {
        const FJson *v = get(key);
        if (!v)
            return absent;
        if (v->type() != JT_INT && v->type() != JT_UINT && v->type() != JT_DOUBLE) {
            bad = bad ? bad : key;
            return absent;
        }
        return v->asUInt();
    }
    bool flag(const char *key)
    {
        const FJson *v = get(key);
        if (!v)
            return false;
        // Whole numbers are taken as flags too, so 1 reads like true; a string is a wrong type.
        if (v->type() != JT_BOOL && v->type() != JT_INT && v->type() != JT_UINT) {
            bad = bad ? bad : key;
            return false;
        }
        return v->asBool();
    }
};

bool parse_v4_or_v6(const FJson &v, ipAddress &out)
{
    if (v.type() != JT_STRING)
        return false;
    out = ip_address_from_text(v.asString());
    return ip_is_valid(out);
}

} // namespace

FJson device_logon_object(const deviceLogonRequest &r)
{
    FJson o(JT_OBJECT);
    o["machineId"] = r.machine_id;
    o["osver"] = r.osver;
    o["name"] = r.name;
    o["X64"] = r.x64;
    o["sgeo"] = r.sgeo;
    o["devid"] = r.devid;
    o["deviceClass"] = r.device_class;
    o["auxAuthMode"] = r.aux_auth_mode;
    if (r.aux_auth_mode != 0)
        o["auxAuthValue"] = r.aux_auth_value;
    o["lang"] = r.lang;
    o["version"] = r.version;
    if (!r.network_id.empty())
        o["networkid"] = r.network_id;
    return o;
}

// Writes the members in two passes: the known keys in table order, then the others in the object's
// own order. An object holding "extra", "osver" and "machineId" comes out as machineId, osver,
// extra.
std::string device_logon_text(const FJson &object)
{
    std::string out = "{";
    bool first = true;
    auto member = [&](const std::string &key, const FJson &value) {
        if (!first)
            out += ',';
        first = false;
        // The key is written as a JSON value as well, which gives it its quotes and escapes.
        FJson(key)._write_value(out, false);
        out += ':';
        value._write_value(out, false);
    };
    for (const char *key : KEY_ORDER)
        if (object.isMember(key))
            member(key, object.get(key));
    for (const auto &m : object.members()) {
        bool known = false;
        for (const char *key : KEY_ORDER)
            known = known || m.first == key;
        if (!known)
            member(m.first, m.second);
    }
    out += '}';
    return out;
}

int parse_device_logon_reply(const char *text, size_t length, const std::string &as_host,
                             deviceLogonReply &out)
{
    // Cleared first, so nothing from an earlier reply survives. After a type error the struct is
    // partly filled, so callers must go by the return value.
    out = deviceLogonReply{};
    FJson root;
    FJsonReader reader;
    if (!text || !reader.parse(text, length, root) || root.type() != JT_OBJECT) {
        OLOG(LL_E, LM_AUTH, "can not parse register device response message");
        return LR_BAD_REPLY;
    }
    memberReader m{root};
    out.devid = m.text("devid");
    out.name = m.text("name");
    out.userid = m.text("userid");
    out.ticket = m.text("ticket");
    // The digest of an empty text is not itself empty, so without this test a missing ticket would
    // still get a digest.
    if (!out.ticket.empty())
        out.ticket_md5 = md5(out.ticket).hexdigest();
    out.devdomain = m.text("devdomain");
    out.partner_feature = m.number("partner_feature", 0xFFFFFFFFu);
    out.smartnode = m.flag("smartnode");
    if (const FJson *v = m.get("api_gw_info")) {
        out.api_gw_info = *v;
    } else {
        out.api_gw_info = FJson(JT_OBJECT);
        out.api_gw_info["domain"] = as_host;
    }
    const FJson &subnet = root.get("subnet");
    if (subnet.type() == JT_ARRAY) {
        // Set for an empty array too, which tells the caller to replace its list with nothing.
        // Without an array the flag stays false and no error is raised.
        out.has_subnet = true;
        for (const FJson &e : subnet.elements()) {
            deviceSubnet s;
            // An entry counts only when both its net and its mask parse; a bad one is dropped by
            // itself and the rest are kept.
            if (parse_v4_or_v6(e.get("net"), s.net) && parse_v4_or_v6(e.get("mask"), s.mask))
                out.subnets.push_back(s);
        }
    }
    out.feature = m.number("feature", 0);
    out.vip = m.number("vip", 0);
    out.nation = m.number("nation", 0);
    out.sgeo_update = m.flag("sgeo_update");
    if (const FJson *gw = m.get("gw")) {
        if (gw->type() != JT_OBJECT) {
            m.bad = m.bad ? m.bad : "gw";
        } else {
            // The nested object has its own reader, so its first wrong member is handed on below,
            // unless an outer member was already wrong.
            memberReader g{*gw};
            out.gw_ip = g.text("ip");
            out.gw_port = htons(static_cast<uint16_t>(g.number("port", 0) & 0xFFFF));
            out.tuntimeout = g.number("tuntimeout", 0);
            // An absent member was read as 0 just above, so one test covers both cases.
            if (out.tuntimeout == 0)
                out.tuntimeout = 60;
            if (g.bad)
                m.bad = m.bad ? m.bad : g.bad;
        }
    }
    if (const FJson *lc = m.get("lc_info")) {
        if (lc->type() != JT_OBJECT) {
            m.bad = m.bad ? m.bad : "lc_info";
        } else {
            out.has_lc_info = true;
            out.lc_info = *lc;
        }
    }
    if (m.bad) {
        OLOG(LL_E, LM_AUTH, "wrong type of \"%s\" in register device response message", m.bad);
        return LR_BAD_REPLY;
    }
    return LR_OK;
}
