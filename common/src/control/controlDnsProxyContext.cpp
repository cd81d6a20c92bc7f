/*
 * Answers the DNS proxy's lookups from the central state and turns DNS answers into routes with
 * the help of the geo table. The lookups fill output arguments and tell by their bool whether the
 * result is usable. The geo work has two steps: load_geo_table reads the table for the current
 * region, then route_dns_answers tests the addresses of a response against it and posts proxy
 * routes for those outside the region.
 */
#include "control/controlDnsProxyContext.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "control/Geoip.h"
#include "control/dataCenter.h"
#include "foundation/logger.h"
#include "os/dnsHelper.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"

bool controlDnsProxyContext::lookup_domain(const std::string &name, ipAddress &address)
{
    // The output is overwritten even when nothing valid was found, so callers must go by the
    // returned bool.
    address = state_.lookup_domain(name);
    return ip_is_valid(address);
}

bool controlDnsProxyContext::lookup_srv(const std::string &name, dnsSrvRecord &srv)
{
    uint32_t priority = 0, weight = 0, port = 0;
    if (!state_.lookup_srv(name, srv.address, srv.host, priority, weight, port))
        return false;
    // The state gives 32-bit numbers, but SRV fields are 16 bits wide. The cast keeps the low
    // half: 443 stays 443, while 65536 would become 0.
    srv.priority = static_cast<uint16_t>(priority);
    srv.weight = static_cast<uint16_t>(weight);
    srv.port = static_cast<uint16_t>(port);
    return true;
}

bool controlDnsProxyContext::lookup_domain_name(const std::string &name, std::string &host)
{
    host = state_.lookup_domain_name(name);
    return !host.empty();
}

bool controlDnsProxyContext::has_internet_exit()
{
    return state_.has_selected_supernode();
}

bool controlDnsProxyContext::exit_dns(ipAddress &exit_vip, std::vector<ipAddress> &servers)
{
    dataCenter &dc = state_;
    // Emptied before the tests, so a false return does not leave servers of an earlier call in the
    // list.
    servers.clear();
    if (!dc.get_device_address(0, exit_vip) || !ip_is_valid(exit_vip))
        return false;
    dc.get_device_subnets(0, servers);
    return true;
}

std::vector<ipAddress> controlDnsProxyContext::upstream_dns()
{
    return state_.get_upstream_dns();
}

void controlDnsProxyContext::load_upstream_dns()
{
    state_.set_dns_servers(std::string());
}

uint8_t controlDnsProxyContext::pattern_match(const std::string &name)
{
    return state_.proxy_list().Match(name);
}

void controlDnsProxyContext::macs(uint8_t own[6], uint8_t vgateway[6])
{
    const ownAddressing a = state_.get_own();
    std::memcpy(own, a.tun_mac, 6);
    std::memcpy(vgateway, a.gateway_mac, 6);
}

ipAddress controlDnsProxyContext::vgateway_address()
{
    return state_.get_own().vgateway;
}

uint32_t controlDnsProxyContext::as_family()
{
    return state_.get_as_family();
}

bool controlDnsProxyContext::load_geo_table()
{
    dataCenter &dc = state_;
    // The region is the code the device log-on gave; the table is read again
    // only when that code differs from the one it was last read for.
    const std::string region = std::to_string(dc.get_region_code());
    if (region != dc.get_region_loaded()) {
        localtionDefsBase *defs = dc.get_local_defs();
        geo_loaded_ = defs && geo_.init(defs->get_geoip_file(), dc.get_as_family());
        // The region is recorded even if init failed, so a failed read is not repeated on the next
        // call; geo_loaded_ keeps that result until the code changes.
        dc.set_region_loaded(region);
    }
    return geo_loaded_;
}

void controlDnsProxyContext::route_dns_answers(const uint8_t *dns, uint32_t length)
{
    std::vector<ipAddress> addresses;
    if (!get_dns_response_ip(dns, length, addresses))
        return;
    dataCenter &dc = state_;
    const ipAddress vgateway = dc.get_own().vgateway;
    Geoip &geo = geo_;
    for (const ipAddress &a : addresses) {
        // An answer of the other address family is skipped, since the virtual gateway has an
        // address of one family.
        if (a.family != vgateway.family)
            continue;
        ipAddress network{}, mask{};
        if (!geo.lookup(a, network, mask))
            continue; // inside the region
        if (a.family == IP_FAMILY_V4) {
            std::vector<cidrBlock> ranges;
            geo.find_class_ranges(a, ranges);
            // Host byte order puts the first octet in the top bits, which the prefix mask below
            // relies on.
            const uint32_t x = ntohl(ipv4_word(a));
            for (const cidrBlock &r : ranges) {
                // For prefix 24 the shift gives 0x000000FF and the inversion 0xFFFFFF00. Prefix 32
                // is handled apart because shifting a 32-bit value by 32 is undefined in C++.
                const uint32_t m = r.prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> r.prefix);
                if ((x & m) == (ntohl(r.network) & m)) {
                    const uint32_t net = htonl(x & m);
                    network = ipv4_from_bytes(&net);
                    mask = netmask_from_prefix(r.prefix, IP_FAMILY_V4);
                    break;
                }
            }
        }
        OLOG(LL_I, LM_DNS, "add jw route ip=%s, network=%s, mask=%s", ip_to_string(a).c_str(),
             ip_to_string(network).c_str(), ip_to_string(mask).c_str());
        osInterfaceBase *os = dc.get_os_interface();
        // With st off the line above is still logged, but no route is posted. The false is the
        // remove flag, as in controlDlkContext::protect_route.
        if (dc.get_st() && os)
            os->post_route_msg(OS_MSG_PROXY_ROUTE, network, mask, false, true);
    }
}
