// The domain map: the names the DNS proxy answers from (device names, subnet
// names, directory-service SRV names, reverse names) and the own names.
#include "asciiCase.h"
#include "control/dataCenter.h"
#include "foundation/logger.h"
#include "os/osInterfaceBase.h"

namespace {

// The directory-service SRV names, each followed by "." and the directory
// suffix; port 0 stands for the controller's own LDAP port.
const struct {
    const char *name;
    uint32_t port;
} SRV_ROWS[] = {
    {"_kerberos._tcp.Default-First-Site-Name._sites.dc._msdcs", 88},
    {"_ldap._tcp.Default-First-Site-Name._sites.dc._msdcs", 0},
    {"_kerberos._tcp.dc._msdcs", 88},
    {"_ldap._tcp.dc._msdcs", 0},
    {"_ldap._tcp.Default-First-Site-Name._sites.gc._msdcs", 3268},
    {"_ldap._tcp.gc._msdcs", 3268},
    {"_ldap._tcp.pdc._msdcs", 0},
    {"_gc._tcp.Default-First-Site-Name._sites", 3268},
    {"_kerberos._tcp.Default-First-Site-Name._sites", 88},
    {"_ldap._tcp.Default-First-Site-Name._sites", 0},
    {"_gc._tcp", 3268},
    {"_kerberos._tcp", 88},
    {"_kpasswd._tcp", 464},
    {"_ldap._tcp", 0},
    {"_kerberos._udp", 88},
    {"_kpasswd._udp", 464},
    {"_ldap._tcp.Default-First-Site-Name._sites.DomainDnsZones", 0},
    {"_ldap._tcp.DomainDnsZones", 0},
    {"_ldap._tcp.Default-First-Site-Name._sites.ForestDnsZones", 0},
    {"_ldap._tcp.ForestDnsZones", 0},
};
// Entering and removing the SRV names both walk this one table, so a row added here takes part in
// both. The count here has to change with the table, or the build stops.
static_assert(sizeof SRV_ROWS / sizeof SRV_ROWS[0] == 20, "twenty directory-service names");

// Adding and removing a device's names both ask this, so the subnet names entered for a device
// type are the ones taken out again.
bool routes_subnets(const deviceInfo &d)
{
    return d.device_type == DEVICE_TYPE_GATEWAY || d.device_type == DEVICE_TYPE_SMARTNODE;
}

// The address with its bytes in reverse order (all 4 of IPv4, all 16 of
// IPv6), as text, followed by ".in-addr.arpa".
std::string reverse_name(const ipAddress &a)
{
    ipAddress r = a;
    const size_t n = a.family == IP_FAMILY_V4 ? IP_V4_ADDR_LEN : IP_V6_ADDR_LEN;
    for (size_t i = 0; i < n; ++i)
        r.addr[i] = a.addr[n - 1 - i];
    const std::string text = ip_to_string(r);
    // An address that gives no text yields an empty name, which _add_domain_map then skips, so no
    // bare suffix enters the map.
    return text.empty() ? text : text + ".in-addr.arpa";
}

} // namespace

// The one way into the map for device, subnet, SRV, reverse and own names. A nonzero srv marks an
// SRV entry; host is the name an SRV or reverse entry points to and stays empty for plain address
// entries.
void dataCenter::_add_domain_map(const std::string &name, const ipAddress &address, uint32_t srv,
                                 const std::string &host, uint32_t priority, uint32_t weight, uint32_t port,
                                 bool replace)
{
    // Callers pass optional names such as custom_domain unchecked and rely on this test.
    if (name.empty())
        return;
    OLOG(LL_D, LM_DATA, "add domain : %s -> %s", lower_ascii(name).c_str(), ip_to_string(address).c_str());
    domainEntry e;
    e.address = address;
    e.srv = srv;
    e.host = host;
    e.priority = priority;
    e.weight = weight;
    e.port = port;
    if (replace)
        domains_.set(name, e);
    else
        domains_.add(name, e);
}

void dataCenter::remove_domain_map(const std::string &name)
{
    if (name.empty())
        return;
    const std::string lower = lower_ascii(name);
    if (domains_.remove(lower))
        OLOG(LL_D, LM_DATA, "remove domain %s", lower.c_str());
    else
        OLOG(LL_D, LM_DATA, "remove domain %s, NOT FOUND.", lower.c_str());
}

// The directory suffix must be set before this runs: with an empty suffix a directory controller
// gets its plain names but no SRV names.
void dataCenter::add_device_domains(const deviceInfo &d)
{
    if (d.device_type == 0 || !get_dns_takeover())
        return;
    _add_domain_map(d.domain, d.vip, 0, std::string(), 0, 0, 0);
    _add_domain_map(d.custom_domain, d.vip, 0, std::string(), 0, 0, 0);
    if (routes_subnets(d))
        for (const subnetInfo &s : d.subnets)
            _add_domain_map(s.domain, s.net, 0, std::string(), 0, 0, 0);
    const std::string suffix = get_directory_suffix();
    if (d.ad_flag && !suffix.empty() && !d.ad_domain.empty())
        add_srv_domains(d.ad_domain, d.vip, suffix, d.ad_priority, d.ad_weight, d.ad_port);
    // The host field carries the device's domain here, which is what lookup_domain_name returns
    // for a reverse name. With srv 0, lookup_srv won't answer from it.
    _add_domain_map(reverse_name(d.vip), d.vip, 0, d.domain, 0, 0, 0);
}

void dataCenter::add_srv_domains(const std::string &host, const ipAddress &address, const std::string &suffix,
                                 uint32_t priority, uint32_t weight, uint32_t ldap_port)
{
    for (const auto &row : SRV_ROWS)
        _add_domain_map(std::string(row.name) + "." + suffix, address, 1, host, priority, weight,
                        row.port != 0 ? row.port : ldap_port);
}

void dataCenter::remove_srv_domains(const std::string &suffix)
{
    for (const auto &row : SRV_ROWS)
        remove_domain_map(std::string(row.name) + "." + suffix);
}

void dataCenter::remove_device_domains(const deviceInfo &d)
{
    if (d.device_type == 0 || !get_dns_takeover())
        return;
    remove_domain_map(d.domain);
    remove_domain_map(d.custom_domain);
    if (routes_subnets(d))
        for (const subnetInfo &s : d.subnets)
            remove_domain_map(s.domain);
    if (d.ad_flag) {
        // Works on a copy of the session, so session_mutex_ isn't held here while the names are
        // taken out of the map.
        sessionInfo s = get_session();
        remove_domain_map(s.own_domain);
        if (!s.directory_suffix.empty())
            remove_srv_domains(s.directory_suffix);
    }
    // The reverse name stays until the map is emptied.
}

void dataCenter::add_own_domain()
{
    const std::string name = get_own_device_name();
    const ipAddress vip = get_vip();
    if (name.empty() || !ip_is_valid(vip))
        return;
    // Replaces an entry made earlier with another vip (the one of the
    // previous connection, entered at the network switch).
    _add_domain_map(name, vip, 0, std::string(), 0, 0, 0, true);
}

void dataCenter::set_network_domain(const std::string &network_id)
{
    networkInfo network;
    // An unknown network, or one without a directory, leaves both session names empty, so devices
    // added afterwards get no SRV names.
    if (!networks_.find(network_id, network) || !network.ad) {
        std::lock_guard<std::mutex> g(session_mutex_);
        session_.directory_suffix.clear();
        session_.own_domain.clear();
        return;
    }
    osInterfaceBase *os = get_os_interface();
    const std::string full = (os != nullptr ? os->get_host_name() : std::string()) + "." + network.ad_suffix;
    const ipAddress vip = get_vip();
    const bool has_vip = !(vip.family == IP_FAMILY_V4 && ipv4_word(vip) == 0) && ip_is_valid(vip);
    {
        // The lock covers only the two session fields and is released before the map is changed.
        std::lock_guard<std::mutex> g(session_mutex_);
        session_.directory_suffix = network.ad_suffix;
        if (has_vip)
            session_.own_domain = full;
    }
    if (has_vip)
        _add_domain_map(full, vip, 0, std::string(), 0, 0, 0, true);
}

// Call this after clear_domain_map, which empties the suffix, and before devices are added, as
// apply_device_list does.
void dataCenter::set_directory_suffix(const std::string &suffix)
{
    std::lock_guard<std::mutex> g(session_mutex_);
    session_.directory_suffix = suffix;
}

std::string dataCenter::get_directory_suffix()
{
    std::lock_guard<std::mutex> g(session_mutex_);
    return session_.directory_suffix;
}

// Drops the suffix and own name along with the entries, so a caller that refills the map must set
// the suffix again first.
void dataCenter::clear_domain_map()
{
    domains_.clear();
    std::lock_guard<std::mutex> g(session_mutex_);
    session_.directory_suffix.clear();
    session_.own_domain.clear();
}

ipAddress dataCenter::lookup_domain(const std::string &name)
{
    ipAddress a{};
    // A miss returns a zeroed address, so the caller has to test the result itself.
    if (!domains_.find_address(name, a))
        return ipAddress{};
    return a;
}

bool dataCenter::lookup_srv(const std::string &name, ipAddress &address, std::string &host,
                            uint32_t &priority, uint32_t &weight, uint32_t &port)
{
    domainEntry e;
    // Plain address and reverse entries have srv 0 and are refused. On false the output arguments
    // are left untouched.
    if (!domains_.find(name, e) || e.srv == 0)
        return false;
    address = e.address;
    host = e.host;
    priority = e.priority;
    weight = e.weight;
    port = e.port;
    return true;
}

std::string dataCenter::lookup_domain_name(const std::string &name)
{
    domainEntry e;
    // A name that is absent and a plain address entry both give an empty string; an SRV name gives
    // its target host.
    return domains_.find(name, e) ? e.host : std::string();
}
