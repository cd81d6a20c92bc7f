/*
 * Finds a router on the LAN through miniupnpc and keeps it as the target of later port mapping
 * requests. Discovery fills the URLs, the service data and the chosen flag, and adding, deleting
 * and listing refuse to go further until that flag is set. Mappings the router accepted are also
 * kept in a local list, which duplicate checks, deletion, the XML report and the final clean-up
 * work from. Methods ending in _locked expect the caller to hold the object's mutex, while the
 * single instance has a lock of its own.
 */
#include "services/upnp.h"

#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstdlib>
#include <cstring>

#include "foundation/logger.h"
#include "foundation/xmlDocument.h"
#include "os/localtionDefsBase.h"

namespace {

// Null before the first use and again after a release, so a later request for the instance builds
// a fresh object with no router chosen.
upnp *g_instance = nullptr;
std::mutex g_instance_lock; // guards g_instance
// Atomic because the description is built without holding either mutex. The table is not owned and
// must outlive its use here.
std::atomic<localtionDefsBase *> g_paths{nullptr};

// Turns the library's null for an unknown code into an empty text, so the result can go straight
// to a %s in the log.
const char *error_text(int code)
{
    const char *text = strupnperror(code);
    return text ? text : "";
}

bool empty(const char *text)
{
    return !text || !*text;
}

// Falls back to a temporary, default-built path table when none was set, so a description can be
// made before start-up has handed one over.
std::string identity()
{
    localtionDefsBase *defs = g_paths.load();
    if (defs)
        return defs->get_ident();
    return localtionDefsBase().get_ident();
}

} // namespace

upnp *upnp::instance()
{
    std::lock_guard<std::mutex> g(g_instance_lock);
    if (!g_instance)
        g_instance = new upnp;
    return g_instance;
}

void upnp::set_paths(localtionDefsBase *defs)
{
    g_paths.store(defs);
}

// The destructor runs under the instance lock and sends its delete requests to the router, so a
// concurrent call for the instance waits until they are done. Pointers obtained earlier are
// invalid afterwards.
void upnp::release()
{
    std::lock_guard<std::mutex> g(g_instance_lock);
    delete g_instance;
    g_instance = nullptr;
}

upnp::upnp() = default;

upnp::~upnp()
{
    // Must come first: the deletions need the control URL that is freed below. It also takes the
    // mutex itself, and a std::mutex is not recursive, so calling it under the guard would
    // deadlock.
    _uninitialize();
    std::lock_guard<std::mutex> g(mutex_);
    _free_igd_locked();
    mappings_.clear();
}

// Can be called repeatedly, also with nothing held, because each pointer is reset after it is
// freed. The mapping list and the address texts are left alone.
void upnp::_free_igd_locked()
{
    FreeUPNPUrls(&urls_); // frees each URL and zeroes the record
    if (devices_)
        freeUPNPDevlist(devices_);
    devices_ = nullptr;
    urls_ = UPNPUrls{};
    chosen_ = false;
}

// Sends nothing to the router: only the local state is dropped, so mappings still present there
// are no longer known to this object.
int upnp::initialize()
{
    std::lock_guard<std::mutex> g(mutex_);
    // Whatever an earlier discovery kept is released, not just forgotten.
    _free_igd_locked();
    data_ = IGDdatas{};
    lan_address_.clear();
    wan_address_.clear();
    igd_lan_ip_.clear();
    desc_url_.clear();
    st_.clear();
    usn_.clear();
    mappings_.clear();
    return 0;
}

std::string upnp::description(const char *label)
{
    std::string ident = identity();
    if (empty(label))
        return ident;
    return ident + "[" + label + "]";
}

// Compares letter by letter without regard to the locale: for 'T' the second test computes 'T' -
// 'A' + 'a' = 't', so "tCp" yields "TCP". On false, the output text is unchanged.
bool upnp::protocol_accepted(const char *protocol, std::string &upper)
{
    if (!protocol || strlen(protocol) != 3)
        return false;
    for (const char *name : {"TCP", "UDP"}) {
        bool same = true;
        for (int i = 0; i < 3 && same; ++i) {
            const char c = protocol[i];
            same = c == name[i] || c == name[i] - 'A' + 'a';
        }
        if (same) {
            upper = name;
            return true;
        }
    }
    return false;
}

bool upnp::control_url_matches(const char *control_url, const char *igd_lan_ip)
{
    if (!control_url)
        return false;
    if (empty(igd_lan_ip))
        return true; // found at the very start
    const char *at = strstr(control_url, igd_lan_ip);
    if (!at)
        return false;
    // Keeps an address from matching a longer one that starts with it: a wanted address ending in
    // ".1" is found inside one ending in ".10", but the next character '0' rejects it, while ':'
    // or '/' is accepted. At the end of the URL this reads the terminator, which also passes.
    const char next = at[strlen(igd_lan_ip)];
    return !(next >= '0' && next <= '9');
}

int upnp::discover(const char *igd_wan_ip, const char *igd_lan_ip, unsigned delay_ms)
{
    std::lock_guard<std::mutex> g(mutex_);
    // Runs before the argument check, so even a call that returns 1 drops the router chosen
    // earlier. The mapping list is kept.
    _free_igd_locked();
    if (delay_ms == 0 || (empty(igd_wan_ip) && empty(igd_lan_ip)))
        return 1;
    const char *wan_want = igd_wan_ip ? igd_wan_ip : "";
    const char *lan_want = igd_lan_ip ? igd_lan_ip : "";
    OLOG(LL_D, LM_UPNP, "To detect IGD by igd_wan_ip %s, igd_lan_ip %s, delay %u .", wan_want, lan_want,
         delay_ms);

    int error = 0;
    // The null and zero arguments select the default interface, the default minissdpd socket and
    // source port, and IPv4; the 2 is the multicast TTL. The returned list is owned here and freed
    // with freeUPNPDevlist.
    devices_ = upnpDiscover(static_cast<int>(delay_ms), nullptr, nullptr, 0, 0, 2, &error);
    if (!devices_) {
        OLOG(LL_W, LM_UPNP, "no upnp device be found, error = %d and return 0x%02X", error, UPNP_NO_IGD);
        _free_igd_locked();
        return UPNP_NO_IGD;
    }

    UPNPDev *chosen = nullptr;
    char lan_address[16] = {};
    char wan_address[16] = {};
    for (UPNPDev *dev = devices_; dev; dev = dev->pNext) {
        // The lookup below allocates new URL strings, so those of the previous candidate are freed
        // first. After a break, the record holds the chosen router's URLs, which later requests
        // use.
        FreeUPNPUrls(&urls_);
        urls_ = UPNPUrls{};
        data_ = IGDdatas{};
        OLOG(LL_D, LM_UPNP, "To detect %p descURL ='%s,' st='%s', usn='%s'", static_cast<void *>(dev),
             dev->descURL ? dev->descURL : "", dev->st ? dev->st : "", dev->usn ? dev->usn : "");
        memset(lan_address, 0, sizeof lan_address);
        // Each candidate starts with no external address: a value left from
        // the previous one must not select this device.
        memset(wan_address, 0, sizeof wan_address);
        // The lookup returns 1 when the description was fetched and parsed. It also fills in this
        // computer's own address on the network towards that device.
        if (!dev->descURL ||
            UPNP_GetIGDFromUrl(dev->descURL, &urls_, &data_, lan_address, sizeof lan_address) != 1) {
            OLOG(LL_W, LM_UPNP, "Call UPNP_GetIGDFromUrl with %s return 0", dev->descURL ? dev->descURL : "");
            continue;
        }
        const char *control = urls_.controlURL ? urls_.controlURL : "";
        bool url_match = false;
        int code = UPNP_GetExternalIPAddress(control, data_.first.servicetype, wan_address);
        wan_address[sizeof wan_address - 1] = '\0';
        // A router that fails this query cannot be chosen: its external address is emptied and the
        // URL match stays false.
        if (code != UPNPCOMMAND_SUCCESS) {
            OLOG(LL_W, LM_UPNP, "Call UPNP_GetExternalIPAddress with %s, return %d %s", dev->descURL, code,
                 error_text(code));
            wan_address[0] = '\0';
        } else {
            OLOG(LL_D, LM_UPNP, "UPNP Get Info i_ip = %s, ext_ip = %s, igd_lan_ip = %s", lan_address,
                 wan_address, lan_want);
            url_match = control_url_matches(control, lan_want);
            if (url_match)
                OLOG(LL_D, LM_UPNP, "The lan ip address of IGD %s is matched  .", lan_want);
        }
        // An empty external address (none reported) selects nothing by itself.
        const bool by_address =
            wan_address[0] && (strcmp(wan_address, wan_want) == 0 || strcmp(wan_address, lan_want) == 0);
        if (by_address || url_match) {
            chosen = dev;
            break;
        }
    }
    if (!chosen) {
        OLOG(LL_W, LM_UPNP, "no IGD device be found, return 0x%02X", UPNP_NO_IGD);
        _free_igd_locked();
        return UPNP_NO_IGD;
    }
    // Copied only once a router is chosen, so a failed search leaves the texts of the previous one
    // in place; the cleared flag keeps them out of the report.
    lan_address_ = lan_address;
    wan_address_ = wan_address;
    igd_lan_ip_ = lan_want;
    desc_url_ = chosen->descURL ? chosen->descURL : "";
    st_ = chosen->st ? chosen->st : "";
    usn_ = chosen->usn ? chosen->usn : "";
    chosen_ = true;
    OLOG(LL_D, LM_UPNP, "Found valid IGD      : %s", urls_.controlURL ? urls_.controlURL : "");
    OLOG(LL_D, LM_UPNP, "           desc      : %s", desc_url_.c_str());
    OLOG(LL_D, LM_UPNP, "             st      : %s", st_.c_str());
    OLOG(LL_D, LM_UPNP, "External ip address  : %s", wan_address_.c_str());
    OLOG(LL_D, LM_UPNP, "Local LAN ip address : %s", lan_address_.c_str());
    return UPNP_OK;
}

int upnp::add_port_mapping(const char *external_port, const char *internal_port, const char *protocol,
                           const char *label, const char *lease)
{
    std::string proto;
    if (empty(external_port) || empty(internal_port) || !protocol_accepted(protocol, proto))
        return UPNP_BAD_ARGUMENT;
    // Built before the mutex is taken, as it needs only the path table and the label.
    const std::string desc = description(label);
    const char *lease_text = empty(lease) ? "0" : lease;

    int result = UPNP_OK;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!_has_igd_locked()) {
            OLOG(LL_W, LM_UPNP, "need an IGD device.");
            result = UPNP_NO_IGD;
        } else {
            // Only this object's list is searched, not the router's table. TCP and UDP on the same
            // external port count as two different mappings.
            for (const auto &m : mappings_)
                if (m.external_port == external_port && m.protocol == proto) {
                    result = UPNP_EXISTS;
                    break;
                }
        }
        if (result == UPNP_OK) {
            const char *service = data_.first.servicetype;
            int code =
                UPNP_AddPortMapping(urls_.controlURL, service, external_port, internal_port,
                                    lan_address_.c_str(), desc.c_str(), proto.c_str(), nullptr, lease_text);
            if (code != UPNPCOMMAND_SUCCESS) {
                OLOG(LL_W, LM_UPNP, "UPNP_AddPortMapping %s <->%s:%s failed, return %d %s.", external_port,
                     lan_address_.c_str(), internal_port, code, error_text(code));
                result = UPNP_REFUSED;
            } else {
                // The query takes no buffer sizes, so these arrays must be at least as large as
                // the library expects. Their contents are not used further; the return code
                // decides.
                char client[16] = {}, port[6] = {}, got_desc[80] = {}, enabled[4] = {}, duration[16] = {};
                code =
                    UPNP_GetSpecificPortMappingEntry(urls_.controlURL, service, external_port, proto.c_str(),
                                                     nullptr, client, port, got_desc, enabled, duration);
                if (code != UPNPCOMMAND_SUCCESS) {
                    OLOG(LL_W, LM_UPNP, "UPNP_GetSpecificPortMappingEntry %s <->%s:%s failed, return %d %s.",
                         external_port, lan_address_.c_str(), internal_port, code, error_text(code));
                    result = UPNP_REFUSED;
                } else {
                    // Reached only after the router both accepted the mapping and returned it on
                    // query, so each listed entry has passed both steps.
                    mappings_.push_back(upnpMapping{external_port, internal_port, proto, desc});
                    OLOG(LL_D, LM_UPNP, "Add UPNP port [%s -> %s] : [desc = %s]  Succ", external_port,
                         internal_port, desc.c_str());
                }
            }
        }
    }
    if (result == UPNP_NO_IGD || result == UPNP_REFUSED || result == UPNP_EXISTS)
        OLOG(LL_W, LM_UPNP, "net mapping faild on IGD device, return 0x%02X .", result);
    return result;
}

int upnp::del_port_mapping(const char *external_port, const char *protocol)
{
    std::string proto;
    if (empty(external_port) || !protocol_accepted(protocol, proto))
        return UPNP_BAD_ARGUMENT;
    std::lock_guard<std::mutex> g(mutex_);
    if (!_has_igd_locked())
        return UPNP_NO_IGD;
    auto it = mappings_.begin();
    for (; it != mappings_.end(); ++it)
        if (it->external_port == external_port && it->protocol == proto)
            break;
    if (it == mappings_.end())
        return UPNP_NOT_FOUND;
    int code = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, external_port, proto.c_str(),
                                      nullptr);
    // A refusal is only logged, and the caller still gets UPNP_OK.
    if (code != UPNPCOMMAND_SUCCESS)
        OLOG(LL_W, LM_UPNP, "delete %s:%s error, return %d %s", proto.c_str(), external_port, code,
             error_text(code));
    mappings_.erase(it); // forgotten either way
    return UPNP_OK;
}

void upnp::del_port_mapping_by_label(const char *label)
{
    const std::string desc = description(label);
    std::lock_guard<std::mutex> g(mutex_);
    // Done before the router check, so the local entries go even when no router is chosen. erase
    // returns the following element, which is why the iterator advances only when nothing was
    // removed.
    for (auto it = mappings_.begin(); it != mappings_.end();)
        it = it->label == desc ? mappings_.erase(it) : it + 1;
    if (!_has_igd_locked())
        return;
    const char *service = data_.first.servicetype;
    // Advances only past entries that stay. With a table of A, X, X, B and X to be deleted, the
    // queries use index 0, 1, 1, 1 and 2, and the last one fails and ends the walk.
    int index = 0;
    // Bounded: an IGD that keeps listing an entry after deleting it would
    // otherwise be asked for the same index for ever.
    for (int asked = 0; asked < UPNP_LABEL_WALK_MAX; ++asked) {
        char index_text[16];
        snprintf(index_text, sizeof index_text, "%d", index);
        char ext_port[6] = {}, client[16] = {}, int_port[6] = {}, proto[4] = {}, got_desc[80] = {},
             enabled[4] = {}, remote[64] = {}, duration[16] = {};
        int code = UPNP_GetGenericPortMappingEntry(urls_.controlURL, service, index_text, ext_port, client,
                                                   int_port, proto, got_desc, enabled, remote, duration);
        // This is also the normal end of the walk: the router answers an index past its last entry
        // with an error code.
        if (code != UPNPCOMMAND_SUCCESS) {
            OLOG(LL_W, LM_UPNP, "call UPNP_GetListOfPortMappings failed, return %d %s", code,
                 error_text(code));
            return;
        }
        got_desc[sizeof got_desc - 1] = '\0';
        if (desc != got_desc) {
            ++index;
            continue;
        }
        // Uses the port and protocol the router listed, so entries that are missing from the local
        // list are deleted as well.
        code = UPNP_DeletePortMapping(urls_.controlURL, service, ext_port, proto, nullptr);
        if (code != UPNPCOMMAND_SUCCESS) {
            OLOG(LL_W, LM_UPNP, "delete %s %5s->%s:%-5s '%s' '%s' %s failed, return %d %s.", index_text,
                 ext_port, client, int_port, proto, got_desc, enabled, code, error_text(code));
            return;
        }
        // The table closed up: the same index now names the next entry.
    }
    OLOG(LL_W, LM_UPNP, "delete by label stopped after %d queries", UPNP_LABEL_WALK_MAX);
}

int upnp::get_port_mapping_entries(char **out)
{
    if (!out)
        return UPNP_BAD_ARGUMENT;
    *out = nullptr;
    std::lock_guard<std::mutex> g(mutex_);
    if (!_has_igd_locked()) {
        OLOG(LL_D, LM_UPNP, "need an IGD device.");
        return UPNP_NO_IGD;
    }
    xmlDocument doc;
    doc.add_element("upnp_port_mapping");
    doc.enter_element();
    doc.add_element("igd");
    // Taken right after the element is added, because attributes are set by position and the
    // position is asked for again for each mapping below.
    const uint32_t igd = doc.current_position();
    doc.set_attribute(igd, "wan_ip", wan_address_);
    doc.set_attribute(igd, "lan_ip", igd_lan_ip_);
    doc.set_attribute(igd, "control_url", urls_.controlURL ? urls_.controlURL : "");
    doc.set_attribute(igd, "desc_url", desc_url_);
    doc.set_attribute(igd, "st", st_);
    doc.set_attribute(igd, "usn", usn_);
    doc.set_attribute(igd, "host", lan_address_);
    doc.enter_element();
    for (const auto &m : mappings_) {
        doc.add_element("port_mapping");
        const uint32_t at = doc.current_position();
        doc.set_attribute(at, "ext_port", m.external_port);
        doc.set_attribute(at, "local_port", m.internal_port);
        doc.set_attribute(at, "proto", m.protocol);
        doc.set_attribute(at, "label", m.label);
    }
    const std::string &text = doc.text();
    // Success without content: the output pointer stays null, so callers must check it as well as
    // the result.
    if (text.empty()) {
        OLOG(LL_D, LM_UPNP, "GetPortMappingEntries succ, but the message is empty .");
        return UPNP_OK;
    }
    *out = strdup(text.c_str());
    return UPNP_OK;
}

// Takes the mutex itself, so it must be called without it. One failed deletion is logged and does
// not stop the others, and the list ends up empty either way.
void upnp::_uninitialize()
{
    std::lock_guard<std::mutex> g(mutex_);
    if (!_has_igd_locked()) {
        mappings_.clear();
        return;
    }
    for (const auto &m : mappings_) {
        int code = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, m.external_port.c_str(),
                                          m.protocol.c_str(), nullptr);
        if (code != UPNPCOMMAND_SUCCESS)
            OLOG(LL_W, LM_UPNP, "delete %s:%s error, return %d, %s", m.protocol.c_str(),
                 m.external_port.c_str(), code, error_text(code));
    }
    mappings_.clear();
}
