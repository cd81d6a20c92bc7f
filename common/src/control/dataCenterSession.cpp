// Identity, the device log-on's session, own addressing, the gateway endpoint,
// the addresses the OS worker routes by and the tables' small accessors.
#include <cstring>

#include "asciiCase.h"
#include "control/dataCenter.h"
#include "tunnel/cipherSuite.h"

// ---- identity ----

void dataCenter::set_partner_id(const std::string &id)
{
    // identity_mutex_ guards every field of this section. Each accessor takes it for one copy, so
    // a string handed to a caller is not touched by a later setter.
    std::lock_guard<std::mutex> g(identity_mutex_);
    partner_id_ = id;
}

std::string dataCenter::get_partner_id()
{
    // The returned copy is made before the guard's destructor runs, so the read is complete by the
    // time the mutex is released. The other by-value getters rely on the same order.
    std::lock_guard<std::mutex> g(identity_mutex_);
    return partner_id_;
}

void dataCenter::set_app_id(const std::string &id)
{
    std::lock_guard<std::mutex> g(identity_mutex_);
    app_id_ = id;
}

std::string dataCenter::get_app_id()
{
    std::lock_guard<std::mutex> g(identity_mutex_);
    return app_id_;
}

void dataCenter::set_login_account(const std::string &name)
{
    // Lower-cased before the lock is taken, which keeps the locked part short. "Alice" and "alice"
    // are stored alike, and get_login_account returns the lower-case form, not the text as
    // entered.
    std::string lower = lower_ascii(name);
    std::lock_guard<std::mutex> g(identity_mutex_);
    login_account_ = lower;
}

std::string dataCenter::get_login_account()
{
    std::lock_guard<std::mutex> g(identity_mutex_);
    return login_account_;
}

bool dataCenter::has_login_account()
{
    // Tests the stored text without copying it. An account set to an empty string counts as none.
    std::lock_guard<std::mutex> g(identity_mutex_);
    return !login_account_.empty();
}

void dataCenter::set_password(const std::string &password, bool is_hash)
{
    // The text and its hash flag change under one lock hold, so a new password is never stored
    // beside the flag of the previous one.
    std::lock_guard<std::mutex> g(identity_mutex_);
    password_ = password;
    password_is_hash_ = is_hash;
}

std::string dataCenter::get_password()
{
    std::lock_guard<std::mutex> g(identity_mutex_);
    return password_;
}

bool dataCenter::get_password_is_hash()
{
    std::lock_guard<std::mutex> g(identity_mutex_);
    return password_is_hash_;
}

void dataCenter::set_aux_auth(uint32_t mode, const std::string &value)
{
    // Mode and value belong together and are replaced in one lock hold.
    std::lock_guard<std::mutex> g(identity_mutex_);
    aux_mode_ = mode;
    aux_value_ = value;
}

uint32_t dataCenter::get_aux_auth_mode()
{
    std::lock_guard<std::mutex> g(identity_mutex_);
    return aux_mode_;
}

std::string dataCenter::get_aux_auth_value()
{
    std::lock_guard<std::mutex> g(identity_mutex_);
    return aux_value_;
}

// ---- session ----

sessionInfo dataCenter::get_session()
{
    // Copies the whole record under one lock. A caller that needs several fields of the same
    // session should take them from this copy, since a set_session may fall between two calls of
    // the single-field getters.
    std::lock_guard<std::mutex> g(session_mutex_);
    return session_;
}

void dataCenter::set_server_devid(const std::string &id)
{
    // Changes one field in place and, unlike set_session, publishes nothing. A later set_session
    // replaces the whole record, this id included.
    std::lock_guard<std::mutex> g(session_mutex_);
    session_.server_devid = id;
}

// The inner block ends the lock before the tables are published. session_mutex_ is not recursive,
// so publishing with it held would deadlock as soon as that path used a session getter such as
// get_smartnode.
void dataCenter::set_session(const sessionInfo &info)
{
    {
        std::lock_guard<std::mutex> g(session_mutex_);
        session_ = info;
    }
    publish_tunnel_tables(); // the smart-node flag
}

std::string dataCenter::get_ticket()
{
    std::lock_guard<std::mutex> g(session_mutex_);
    return session_.ticket;
}

std::string dataCenter::get_userid()
{
    std::lock_guard<std::mutex> g(session_mutex_);
    return session_.userid;
}

std::string dataCenter::get_admin_token()
{
    std::lock_guard<std::mutex> g(session_mutex_);
    return session_.admin_token;
}

void dataCenter::set_own_device_name(const std::string &name)
{
    // Held in the session record, so the next set_session overwrites it with the name in its
    // argument.
    std::lock_guard<std::mutex> g(session_mutex_);
    session_.own_device_name = name;
}

std::string dataCenter::get_own_device_name()
{
    std::lock_guard<std::mutex> g(session_mutex_);
    return session_.own_device_name;
}

uint32_t dataCenter::get_feature()
{
    std::lock_guard<std::mutex> g(session_mutex_);
    return session_.feature;
}

FJson dataCenter::get_api_gw_info()
{
    std::lock_guard<std::mutex> g(session_mutex_);
    return session_.api_gw_info;
}

// ---- own addressing ----

ownAddressing dataCenter::get_own()
{
    std::lock_guard<std::mutex> g(own_mutex_);
    return own_;
}

void dataCenter::set_own(const ownAddressing &own)
{
    // Replaces every own-address field at once. To change one field, use its setter: a get_own,
    // edit and set_own sequence would undo a change made by another thread in between.
    std::lock_guard<std::mutex> g(own_mutex_);
    own_ = own;
}

void dataCenter::get_tun_mac(uint8_t out[6])
{
    std::lock_guard<std::mutex> g(own_mutex_);
    // The size comes from the field because out, despite its [6], is a plain pointer, and sizeof
    // out would give the pointer's size. The caller provides the room.
    memcpy(out, own_.tun_mac, sizeof own_.tun_mac);
}

ipAddress dataCenter::get_vip()
{
    std::lock_guard<std::mutex> g(own_mutex_);
    return own_.vip;
}

void dataCenter::set_vip(const ipAddress &vip)
{
    std::lock_guard<std::mutex> g(own_mutex_);
    own_.vip = vip;
}

ipAddress dataCenter::get_mask()
{
    std::lock_guard<std::mutex> g(own_mutex_);
    return own_.mask;
}

void dataCenter::set_vip_and_mask(const ipAddress &vip, const ipAddress &mask)
{
    // Both change under one lock hold, so a get_own copy never pairs the new address with the old
    // mask. Separate get_vip and get_mask calls do not have that guarantee.
    std::lock_guard<std::mutex> g(own_mutex_);
    own_.vip = vip;
    own_.mask = mask;
}

ipAddress dataCenter::get_virtual_gateway()
{
    std::lock_guard<std::mutex> g(own_mutex_);
    return own_.vgateway;
}

void dataCenter::set_virtual_gateway(const ipAddress &gateway)
{
    std::lock_guard<std::mutex> g(own_mutex_);
    own_.vgateway = gateway;
}

uint16_t dataCenter::get_local_port()
{
    // Returned as stored, without conversion: a port set by set_local_port comes back in network
    // byte order and needs ntohs before it is printed or compared with a host-order number.
    std::lock_guard<std::mutex> g(own_mutex_);
    return own_.local_port;
}

void dataCenter::set_local_port(uint16_t port_network_order)
{
    // No byte swap happens here, so the caller must have applied htons. On a little-endian machine
    // port 80 arrives as 0x5000, which reads as 20480 if taken for a host-order number.
    std::lock_guard<std::mutex> g(own_mutex_);
    own_.local_port = port_network_order;
}

void dataCenter::set_public_address(const ipAddress &address, uint16_t port_network_order)
{
    // Address and port form one endpoint and are replaced together; get_own returns them as a
    // pair.
    std::lock_guard<std::mutex> g(own_mutex_);
    own_.public_address = address;
    own_.public_port = port_network_order;
}

// ---- gateway endpoint ----

gatewayEndpoint dataCenter::get_gateway_endpoint()
{
    std::lock_guard<std::mutex> g(endpoint_mutex_);
    return endpoint_;
}

void dataCenter::set_gateway_endpoint(const gatewayEndpoint &endpoint)
{
    std::lock_guard<std::mutex> g(endpoint_mutex_);
    endpoint_ = endpoint;
    // A zero timeout means "not given" and becomes 60 in the stored copy, while the caller's
    // endpoint stays unchanged. Other values are kept as they come.
    if (endpoint_.tuntimeout == 0)
        endpoint_.tuntimeout = 60;
}

ipAddress dataCenter::get_gateway_address()
{
    std::lock_guard<std::mutex> g(endpoint_mutex_);
    return endpoint_.address;
}

void dataCenter::set_gateway_address(const ipAddress &a)
{
    // Only the address changes; the timeout and the other endpoint fields keep what
    // set_gateway_endpoint stored.
    std::lock_guard<std::mutex> g(endpoint_mutex_);
    endpoint_.address = a;
}

// ---- addresses the OS worker routes by ----

ipAddress dataCenter::get_as_address(uint32_t family)
{
    std::lock_guard<std::mutex> g(address_mutex_);
    // Any family other than IP_FAMILY_V6 selects the v4 address. set_as_address sorts by the same
    // test, so the two must be changed together.
    return family == IP_FAMILY_V6 ? as_address_v6_ : as_address_v4_;
}

void dataCenter::set_as_address(const ipAddress &a)
{
    // The address's own family picks the slot, and the address kept for the other family stays as
    // it was.
    std::lock_guard<std::mutex> g(address_mutex_);
    (a.family == IP_FAMILY_V6 ? as_address_v6_ : as_address_v4_) = a;
}

std::vector<ipAddress> dataCenter::get_upstream_dns()
{
    std::lock_guard<std::mutex> g(address_mutex_);
    return upstream_dns_;
}

void dataCenter::set_upstream_dns(std::vector<ipAddress> list)
{
    // The list is replaced whole, never merged, and an empty one clears it. It is taken by value
    // so that a caller such as set_dns_servers can move its vector in without a copy.
    std::lock_guard<std::mutex> g(address_mutex_);
    upstream_dns_ = std::move(list);
}

uint8_t dataCenter::get_smartnode()
{
    // The flag is part of the session record, hence session_mutex_ and not the address_mutex_ used
    // by its neighbours here.
    std::lock_guard<std::mutex> g(session_mutex_);
    return session_.smartnode;
}

bool dataCenter::has_selected_supernode()
{
    return !select_sn_map_.empty();
}

// ---- DNS lists ----

std::string dataCenter::get_local_dns()
{
    std::lock_guard<std::mutex> g(dns_mutex_);
    return local_dns_;
}

void dataCenter::set_local_dns(const std::string &list)
{
    std::lock_guard<std::mutex> g(dns_mutex_);
    local_dns_ = list;
}

std::string dataCenter::get_usable_dns()
{
    std::lock_guard<std::mutex> g(dns_mutex_);
    return usable_dns_;
}

void dataCenter::set_usable_dns(const std::string &list)
{
    // Stores the text unparsed. set_dns_servers reads it when called with an empty list, so a
    // change here does not reach the upstream servers until that runs again.
    std::lock_guard<std::mutex> g(dns_mutex_);
    usable_dns_ = list;
}

// ---- OS worker flags, region, update information ----

osWorkerFlags dataCenter::get_os_flags()
{
    std::lock_guard<std::mutex> g(misc_mutex_);
    return os_flags_;
}

void dataCenter::set_os_flags(const osWorkerFlags &flags)
{
    // Overwrites all the flags, including all_traffic_routed. Use set_all_traffic_routed to change
    // that one without losing a concurrent change to the others.
    std::lock_guard<std::mutex> g(misc_mutex_);
    os_flags_ = flags;
}

void dataCenter::set_all_traffic_routed(bool on)
{
    std::lock_guard<std::mutex> g(misc_mutex_);
    os_flags_.all_traffic_routed = on;
}

std::string dataCenter::get_region_loaded()
{
    std::lock_guard<std::mutex> g(misc_mutex_);
    return region_loaded_;
}

void dataCenter::set_region_loaded(const std::string &region)
{
    std::lock_guard<std::mutex> g(misc_mutex_);
    region_loaded_ = region;
}

updateInfo dataCenter::get_update_info()
{
    std::lock_guard<std::mutex> g(misc_mutex_);
    return update_;
}

void dataCenter::set_update_info(const updateInfo &info)
{
    std::lock_guard<std::mutex> g(misc_mutex_);
    update_ = info;
}

// ---- tables ----

bool dataCenter::add_sa(uint8_t sa_type, const ipAddress &vip, const ipAddress &link_addr, uint16_t link_port,
                        const ipAddress &send_addr, uint16_t send_port, const uint8_t secret[32],
                        const uint8_t *peer_mac, uint32_t algo_type, uint32_t hmac_type, uint8_t is_gateway)
{
    // The record is filled completely as a local and handed to sas_ last, so the table never holds
    // an entry without its cipher set.
    saInfo sa;
    sa.sa_type = sa_type;
    sa.vip = vip;
    sa.link_addr = link_addr;
    sa.link_port = link_port;
    sa.send_addr = send_addr;
    sa.send_port = send_port;
    // A null peer_mac leaves the field as the new saInfo has it. Otherwise it must point to at
    // least sizeof sa.peer_mac readable bytes.
    if (peer_mac != nullptr)
        std::memcpy(sa.peer_mac, peer_mac, sizeof sa.peer_mac);
    sa.is_gateway = is_gateway;
    sa_set_cipher(sa, secret, algo_type, hmac_type);
    return sas_.add_sa(sa);
}

bool dataCenter::add_own_host_route()
{
    ipAddress host_mask{};
    ip_from_string(host_mask, "255.255.255.255");
    return eroute_.insert(get_vip(), host_mask, ipAddress{}, 1);
}

std::vector<networkRecord> dataCenter::get_networks()
{
    return networks_.snapshot();
}

void dataCenter::set_networks(std::vector<networkRecord> list)
{
    networks_.replace(list);
}

std::string dataCenter::find_network_name(const std::string &id)
{
    networkInfo n;
    // An unknown id gives an empty string, which a caller cannot tell from a network whose name is
    // empty.
    return networks_.find(id, n) ? n.name : std::string();
}

linkCounters dataCenter::get_counters(bool gateway)
{
    // The flag picks one of two separate counter sets; set_counters chooses by the same rule.
    return (gateway ? gateway_flow_ : peer_flow_).snapshot();
}

void dataCenter::set_counters(bool gateway, const linkCounters &counters)
{
    (gateway ? gateway_flow_ : peer_flow_).store(counters);
}

size_t dataCenter::domain_count()
{
    return domains_.size();
}

size_t dataCenter::speed_samples()
{
    // Counts the gateway link's samples only.
    return gateway_speed_.size();
}
