// The Linux side of the network backup, its restore, the DNS cache flush and
// the network-change check: the machine's state as the OS worker found it is
// written down before anything changes, and put back when the worker ends or
// on the next start after a crash.
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/logger.h"
#include "foundation/uniqueFd.h"
#include "os/dnsHelper.h"
#include "os/localtionDefsBase.h"
#include "os/netBackup.h"
#include "os/spawnCommand.h"
#include "os/stateFile.h"
#include "osInterface.h"
#include "singleton.h"

namespace {

constexpr size_t BACKUP_READ_MAX = 64 * 1024;
// Any port: the probe's socket is connected, never sent on.
constexpr uint16_t PROBE_PORT = 9;

// The DNS cache flush: each command on its own, by its absolute path (never
// one found through an inherited PATH), output discarded, results ignored; a
// program that is not installed is skipped. Nothing is signalled by process
// name.
struct flushCommand {
    const char *path;
    const char *argv[4];
};
constexpr flushCommand DNS_FLUSH_COMMANDS[] = {
    {"/usr/bin/resolvectl", {"resolvectl", "flush-caches", nullptr}},
    {"/usr/sbin/nscd", {"nscd", "-i", "hosts", nullptr}},
};

// The list names the virtual gateway or an address inside a virtual network.
bool points_into_tunnel(osContext &ctx, const std::string &list, const ipAddress &virtual_gateway)
{
    for (const std::string &item : split_dns_list(list)) {
        ipAddress a{};
        if (!ip_from_string(a, item))
            continue;
        if (ipAddress::equal(a, virtual_gateway) || ctx.is_virtual_address(a))
            return true;
    }
    return false;
}

// The local address the kernel picks for datagrams to `remote`, of either
// family (an unsent connect of a UDP socket); none when there is no route.
ipAddress source_toward(const ipAddress &remote)
{
    const bool v6 = remote.family == IP_FAMILY_V6;
    if (!ip_is_valid(remote))
        return ipAddress{};
    uniqueFd fd(::socket(ip_family_to_af(remote.family), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return ipAddress{};
    sockaddr_storage to{};
    socklen_t to_len;
    if (v6) {
        auto *t = reinterpret_cast<sockaddr_in6 *>(&to);
        t->sin6_family = AF_INET6;
        t->sin6_port = htons(PROBE_PORT);
        std::memcpy(&t->sin6_addr, remote.addr, IP_V6_ADDR_LEN);
        to_len = sizeof(sockaddr_in6);
    } else {
        auto *t = reinterpret_cast<sockaddr_in *>(&to);
        t->sin_family = AF_INET;
        t->sin_port = htons(PROBE_PORT);
        std::memcpy(&t->sin_addr, remote.addr, IP_V4_ADDR_LEN);
        to_len = sizeof(sockaddr_in);
    }
    sockaddr_storage own{};
    socklen_t len = sizeof own;
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&to), to_len) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&own), &len) != 0)
        return ipAddress{};
    ipAddress a{};
    if (v6) {
        const in6_addr &o = reinterpret_cast<const sockaddr_in6 *>(&own)->sin6_addr;
        if (IN6_IS_ADDR_UNSPECIFIED(&o) || IN6_IS_ADDR_LOOPBACK(&o))
            return ipAddress{};
        a.family = IP_FAMILY_V6;
        std::memcpy(a.addr, &o, IP_V6_ADDR_LEN);
        return a;
    }
    const in_addr &o = reinterpret_cast<const sockaddr_in *>(&own)->sin_addr;
    if (o.s_addr == 0 || o.s_addr == htonl(INADDR_LOOPBACK))
        return ipAddress{};
    return ipv4_from_bytes(&o);
}

} // namespace

void osInterface::backup_network_info()
{
    localtionDefsBase *d = context().paths();
    if (d == nullptr)
        return;
    osContext &ctx = context();
    ipAddress vgw = ctx.virtual_gateway();
    // The address the tunnel's datagrams leave from: the route toward the
    // gateway, asked now that the tunnel is built and before its own routes.
    ipAddress source = source_toward(ctx.gateway_address());
    netBackupRecord record;
    {
        std::lock_guard<std::mutex> g(cache_mutex);
        tunnel_source_ = source;
        record.localip = ip_to_string(local_address);
        record.router = ip_to_string(real_default_gateway);
        record.dns_exist = dns_node != 0;
        record.primary_service = primary_service;
    }
    netlinkRoute machine_default;
    if (_default_route_via(ip_address_from_text(record.router), machine_default)) {
        record.router_proto = machine_default.protocol;
        record.router_metric = machine_default.priority;
    }
    record.vgateway = ip_to_string(vgw);
    record.backupdns = ctx.local_dns();
    if (points_into_tunnel(ctx, record.backupdns, vgw))
        record.backupdns = OS_FALLBACK_DNS;
    std::string text = netbackup_compose(record);
    OLOG(LL_D, LM_OS, "backup info : %s", text.c_str());

    // Replaced whole (temporary file, sync, rename): a crash while writing
    // leaves the previous backup, never a cut one.
    std::string path = d->get_netinfo_backup_file();
    // The flag marks a backup not yet restored; it is made only once the
    // backup is on disk: a restore acting on an older backup would put back
    // another session's router and DNS.
    if (stateFile::write_atomic_retry(path, text, "flag") != 0)
        return;
    int err = stateFile::write_atomic(d->get_login_flag_file(), "");
    if (err != 0)
        OLOG(LL_E, LM_OS, "write flag file error: %d", err);
}

void osInterface::remove_network_backup()
{
    localtionDefsBase *d = context().paths();
    if (d == nullptr)
        return;
    std::string path = d->get_netinfo_backup_file();
    if (::access(path.c_str(), R_OK) == 0)
        ::unlink(path.c_str());
}

void osInterface::restore_network_info()
{
    localtionDefsBase *d = context().paths();
    if (d == nullptr)
        return;
    const std::string flag = d->get_login_flag_file();
    const std::string backup = d->get_netinfo_backup_file();
    // Only a backup whose restore is still due is acted on. The flag outlives
    // a crash, so the next start still restores; once restored, a later
    // network failure never re-applies an old network's state.
    if (!stateFile::exists(flag)) {
        OLOG(LL_D, LM_OS, "no pending network backup, nothing to restore");
        return;
    }

    netBackupRecord record;
    if (stateFile::exists(backup)) {
        std::string text;
        if (!stateFile::read_all(backup, text, BACKUP_READ_MAX)) {
            OLOG(LL_E, LM_OS, "can not open default gateway backup file.");
            remove_network_backup();
            // The resolver file's own saved original needs no backup.
            bool dns = _remove_dns2dhcp();
            OLOG(LL_D, LM_OS, "restore dns to DHCP %s", dns ? "succ" : "fail");
            return;
        }
        std::string word = netbackup_first_word(text);
        if (word.empty())
            OLOG(LL_D, LM_OS, "default gateway backup string is null");
        else
            netbackup_parse(word, record);
    }
    ipAddress router{};
    ipAddress vgw{};
    bool have_router = ip_from_string(router, record.router) && ip_is_valid(router);
    ip_from_string(vgw, record.vgateway);
    {
        std::lock_guard<std::mutex> g(cache_mutex);
        if (primary_service.empty())
            primary_service = record.primary_service;
    }

    if (have_router) {
        static const ipAddress any = [] {
            ipAddress a{};
            a.family = IP_FAMILY_V4;
            return a;
        }();
        ipAddress current = get_default_gateway();
        bool via_tunnel = ip_is_valid(vgw) && ipAddress::equal(current, vgw);
        if (!ip_is_valid(current) || via_tunnel) {
            if (via_tunnel)
                _route(vgw, any, any, true, ROUTE_TABLE_MAIN);
            // Back with the origin and metric it had (a crashed exit-mode run
            // left the machine without it), not as a static route of ours.
            _restore_default_as(router, uint8_t(record.router_proto), record.router_metric,
                                record.primary_service);
            _route(router, any, any, false, ROUTE_TABLE_MAIN);
            OLOG(LL_D, LM_OS, "restore default gateway : %s", ip_to_string(router).c_str());
        }
    }

    // Every route this daemon marked as its own goes, now that the default
    // route is back: the protect routes a killed daemon left in the table
    // included. Routes of any other origin stay.
    int own = _remove_own_routes();
    if (own > 0)
        OLOG(LL_D, LM_OS, "removed %d own route(s)", own);

    // DNS. A resolver file this daemon wrote goes back to the machine's own
    // file, byte for byte. A file it did not write is rewritten only when it
    // no longer works: no server at all (cut by a crash mid-write), or its
    // one server inside the dead tunnel; the machine's own working servers
    // are never replaced.
    if (_resolver().is_ours() && _remove_dns2dhcp()) {
        OLOG(LL_D, LM_OS, "restore dns to DHCP %s", "succ");
    } else if (!record.dns_exist) {
        // Not inside the log line: its arguments are evaluated only when it is shown.
        bool dns = _remove_dns2dhcp();
        OLOG(LL_D, LM_OS, "restore dns to DHCP %s", dns ? "succ" : "fail");
    } else {
        std::string current;
        uint32_t count = 0;
        bool readable = _collect_current_dns(current, count);
        bool broken = !readable || count == 0 || (count == 1 && points_into_tunnel(context(), current, vgw));
        if (broken) {
            bool set;
            if (!ip_is_valid(vgw) || record.backupdns.empty() || record.backupdns == ip_to_string(vgw) ||
                points_into_tunnel(context(), record.backupdns, vgw))
                set = _set_dns(OS_FALLBACK_DNS);
            else
                set = _set_dns(record.backupdns);
            // The repaired file is the machine's own from now on: a later
            // session must restore it, not the broken one.
            if (set && !_resolver().adopt())
                OLOG(LL_E, LM_OS, "adopt resolver file %s fail", _resolver().path().c_str());
        }
    }

    if (::access(flag.c_str(), R_OK) == 0)
        ::unlink(flag.c_str());
}

void osInterface::flush_dns_cache()
{
    OLOG(LL_D, LM_OS, "flush DNS cache.");
    for (const flushCommand &command : DNS_FLUSH_COMMANDS) {
        if (::access(command.path, X_OK) != 0)
            continue;
        int rc = spawn_command(command.path, command.argv);
        OLOG(LL_D, LM_OS, "%s: %d", command.path, rc);
    }
}

bool osInterface::_check_netowrk_change()
{
    ipAddress router{};
    std::string service;
    ipAddress known_router;
    std::string known_service;
    {
        std::lock_guard<std::mutex> g(cache_mutex);
        known_router = real_default_gateway;
        known_service = primary_service;
    }
    if (!read_global_ipv4(router, service)) {
        OLOG(LL_E, LM_OS, "Global ipv4key is NULL");
        // The network went away only when one was known.
        return !known_service.empty();
    }
    OLOG(LL_V, LM_OS, "IPv4 key copied.");
    if (!ip_is_valid(router))
        return false;
    if (!ipAddress::equal(router, known_router))
        return true;
    if (service.empty())
        return false;
    if (service != known_service)
        return true;
    // Same router, same interface, but the address the tunnel was built on
    // is gone (a DHCP renumber, a second address taking over): the tunnel
    // now sends from an address its gateway does not know.
    ipAddress source;
    {
        std::lock_guard<std::mutex> g(cache_mutex);
        source = tunnel_source_;
    }
    if (ip_is_valid(source) && !_address_present(source)) {
        OLOG(LL_W, LM_OS, "local address %s is gone", ip_to_string(source).c_str());
        return true;
    }
    return false;
}

bool osInterface::_address_present(const ipAddress &address)
{
    const bool v6 = address.family == IP_FAMILY_V6;
    const size_t n = v6 ? IP_V6_ADDR_LEN : IP_V4_ADDR_LEN;
    std::vector<netlinkAddr> addrs;
    if (!netlink_dump_addrs(uint8_t(v6 ? AF_INET6 : AF_INET), addrs))
        return true;
    // An IPv6 address comes as IFA_ADDRESS alone unless the link is
    // point-to-point.
    for (const netlinkAddr &a : addrs)
        if ((a.has_local && std::memcmp(a.local, address.addr, n) == 0) ||
            (v6 && !a.has_local && a.has_address && std::memcmp(a.address, address.addr, n) == 0))
            return true;
    return false;
}
