/*
 * Answers yes or no from the values passed in and keeps no state of its own. The public checks
 * that consult stored servers accept a built-in name first, then compare addresses, except that a
 * host kept in the account's record settles the saved-password question alone. Addresses are
 * compared through their text form, and an unset family never matches.
 */
#include "services/savedPasswordRule.h"

#include "os/localtionDefsBase.h"
#include "services/stateRecords.h"

namespace {

std::string lower(const std::string &text)
{
    std::string out = text;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

// The constants are compared as they stand against the lowered name, so one containing a capital
// letter would never match.
bool as_host_is_builtin(const std::string &host)
{
    const std::string name = lower(host);
    for (const char *known : {PRODUCT_AS_HOST, PARTNER_SERVER_HOST, SHARED_C_SERVER_HOST, SHARED_SERVER_HOST})
        if (name == known)
            return true;
    return false;
}

bool same_as_host(const std::string &a, const std::string &b)
{
    // Two empty hosts are not the same host: an unknown host must not match another.
    if (a.empty() || b.empty())
        return false;
    const ipAddress x = ip_address_from_text(a), y = ip_address_from_text(b);
    if (x.family != IP_FAMILY_NONE || y.family != IP_FAMILY_NONE)
        return x.family == y.family && ip_to_string(x) == ip_to_string(y);
    return lower(a) == lower(b);
}

bool saved_password_may_go_to(const userRecord &record, const std::string &host, const controlServer &server)
{
    // A recorded host is final: even a built-in name is refused if it differs.
    if (!record.as_host.empty())
        return same_as_host(record.as_host, host);
    if (as_host_is_builtin(host))
        return true;
    const ipAddress given = ip_address_from_text(host);
    if (given.family == IP_FAMILY_NONE || server.port == 0)
        return false;
    for (const ipAddress &saved : {server.v4, server.v6})
        if (saved.family != IP_FAMILY_NONE && ip_to_string(saved) == ip_to_string(given))
            return true;
    return false;
}

namespace {

bool is_control_address(const ipAddress &address, const controlServer &server)
{
    // Port 0 means no control server, so its addresses are ignored even if set.
    if (server.port == 0 || address.family == IP_FAMILY_NONE)
        return false;
    for (const ipAddress &saved : {server.v4, server.v6})
        if (saved.family == address.family && ip_to_string(saved) == ip_to_string(address))
            return true;
    return false;
}

bool is_list_address(const ipAddress &address, const storedServers &stored)
{
    if (address.family == IP_FAMILY_NONE)
        return false;
    for (const asServerAddress &s : stored.list)
        if (s.address.family == address.family && ip_to_string(s.address) == ip_to_string(address))
            return true;
    return false;
}

} // namespace

bool logon_may_use_stored_servers(const std::string &host, const storedServers &stored)
{
    if (as_host_is_builtin(host))
        return true;
    const ipAddress given = ip_address_from_text(host);
    return is_control_address(given, stored.control) || is_list_address(given, stored);
}

bool logon_may_name_stored_servers(const std::string &host, const ipAddress &address, uint16_t port,
                                   const storedServers &stored)
{
    if (as_host_is_builtin(host))
        return true;
    if (port != 0 && port == stored.control.port && is_control_address(address, stored.control))
        return true;
    for (const asServerAddress &s : stored.list)
        if (s.port == port && s.address.family == address.family && address.family != IP_FAMILY_NONE &&
            ip_to_string(s.address) == ip_to_string(address))
            return true;
    return false;
}
