#pragma once
// The daemon's one object of shared state. Its members are grouped by what
// changes together; each group names the lock that guards it. Sources by
// concern: dataCenter.cpp (construction, init, reset, lookups),
// dataCenterStatus.cpp (connection state, reasons, connected condition),
// userProfile.cpp (the saved accounts and the profile file),
// dataCenterSession.cpp (identity, addressing, gateway endpoint, tables),
// dataCenterNetworks.cpp (device changes, routes, supernodes),
// dataCenterNames.cpp (the domain map), dataCenterTraffic.cpp (upstream DNS
// servers, virtual addresses, speed history).

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FJson.h"
#include "control/asGeoList.h"
#include "control/domainMap.h"
#include "control/networkList.h"
#include "control/selectSnMap.h"
#include "foundation/deviceTable.h"
#include "foundation/ipAddress.h"
#include "foundation/ipPrefixTable.h"
#include "foundation/saTable.h"
#include "foundation/trafficCounters.h"
#include "foundation/vnetworks.h"
#include "services/proxy_auto_config.h"
#include "services/stateRecords.h"
#include "singleton.h"
#include "tunnel/tunnelTables.h"

class localtionDefsBase;
class osInterfaceBase;
class eventsCenter;
class CDLKConteroller;
class gatewayInterface;

// What the central state asks of the connection's owner, the control center,
// handed to it when it is built (linux/ostreld/daemonRoot.cpp): the peer-link
// controller a device change posts to, and the gateway whose tunnel device
// tells whether a change needs the tunnel rebuilt. Each may answer null.
struct connectionLinks {
    std::function<CDLKConteroller *()> dlk;
    std::function<gatewayInterface *()> gateway;
};

// The step of a log-on being entered (kept after a failure).
enum authStep : uint32_t {
    AS_AUTH_BEGIN = 1,
    AS_HANDSHAKE_1 = 2,
    AS_HANDSHAKE_2 = 3,
    AS_DEVICE_LOGON = 4,
    AS_SERVER_LIST = 5,
    AS_NETWORK_LIST = 6,
    AS_NETWORK_SWITCH = 7,
    GW_HELLO = 8,
    GW_HANDSHAKE_1 = 9,
    GW_HANDSHAKE_2 = 10,
    GW_HANDSHAKE_3 = 11,
    GW_CONFIG_FETCH = 12,
    GW_TUNNEL_BUILD = 13,
    GW_START = 14,
};

// The fixed key of the profile file's RC4 (a stored file relies on it).
constexpr uint8_t PROFILE_RC4_KEY[16] = {0x4f, 0x7a, 0x19, 0xc2, 0xe8, 0x5b, 0x30, 0xd6,
                                         0xa1, 0xf4, 0xc8, 0x7e, 0x2d, 0x69, 0x5b, 0x03};

// The part of the state that survives a restart (the profile file).
struct userProfile {
    std::recursive_mutex mutex;  // the file and everything below
    std::string current_account; // lower-cased
    ipAddress control_server_v4{};
    ipAddress control_server_v6{};
    uint16_t control_server_port = 0; // network byte order
    std::map<std::string, userRecord> accounts;
};

// Flags of the OS worker (os_flags_mutex).
struct osWorkerFlags {
    bool protect_route = false;
    bool protect_override = false;
    uint32_t all_traffic = 0;
    bool all_traffic_routed = false;
    bool routes_handed_over = false;
};

class dataCenter : public singleton<dataCenter> {
    friend class singleton<dataCenter>;

public:
    // The daemon has one, built by its root (singleton<dataCenter>::instance);
    // a test may build a fresh one of its own, handed an events center and
    // the links it asks the control center for (none: no peer links, no
    // gateway).
    dataCenter(eventsCenter &events, connectionLinks links);
    ~dataCenter() = default;
    dataCenter(const dataCenter &) = delete;
    dataCenter &operator=(const dataCenter &) = delete;

    // ---- start-up ----
    // Keeps the path table and hands its log directory and name to the logger.
    void set_local_defs(localtionDefsBase *defs);
    localtionDefsBase *get_local_defs() const { return defs_; }
    // The OS interface the profile reads ids from and announces writes to.
    void set_os_interface(osInterfaceBase *os) { os_.store(os); }
    osInterfaceBase *get_os_interface() const { return os_.load(); }
    // Draws the own tunnel hardware address and loads the profile; with no
    // current account the state becomes CS_WAIT_REGISTER (without an event).
    void init();
    // Per-connection clean-up (before a connect and after a tear-down).
    void reset();
    void clear_own_info();

    // ---- connection status (state_mutex) ----
    std::mutex &state_mutex() { return state_mutex_; }
    uint32_t get_status();
    // Changes the state and queues the state-change event; CS_DISCONNECTED is
    // refused while waiting for registration. CS_TUNNEL_BUILT stamps the
    // connect time.
    void set_status(uint32_t state);
    // set_status only while the state is one of `from`, checked and changed
    // under one hold of the state mutex; true when it was changed.
    bool set_status_from(std::initializer_list<uint32_t> from, uint32_t state);
    // "status", then outside CS_CONNECTED the reason (4 and 9) and the pre_*.
    void get_status_json(uint32_t state, FJson &reply);
    uint32_t get_disconnect_reason() const { return reason_.load(); }
    // Overwrites the reason (user actions, the start of a connect).
    void set_disconnect_reason(uint32_t reason) { reason_.store(reason); }
    // Records the reason only while none is recorded, so the first cause
    // stays; true when it was recorded.
    bool record_disconnect_reason(uint32_t reason);
    uint32_t get_auth_step() const { return auth_step_.load(); }
    void set_auth_step(uint32_t step) { auth_step_.store(step); }
    uint32_t get_pre_auth_step() const { return pre_auth_step_.load(); }
    uint32_t get_pre_auth_code() const { return pre_auth_code_.load(); }
    uint32_t get_pre_disconnect_reason() const { return pre_reason_.load(); }
    // The control worker's copy at the head of its loop.
    void set_pre_values(uint32_t step, uint32_t code, uint32_t reason)
    {
        pre_auth_step_.store(step);
        pre_auth_code_.store(code);
        pre_reason_.store(reason);
    }
    int64_t get_connect_time() const { return connect_time_.load(); }
    // Cancel flag: aborts a log-on or reconnect wait in progress.
    void set_cancel(bool on) { cancel_.store(on); }
    bool is_cancelled() const { return cancel_.load(); }
    // The cancel flag as the socket waits take it.
    const std::atomic<bool> *cancel_flag() const { return &cancel_; }
    // A request (on) also runs the wake hook, so the updater's check worker
    // sleeps until its next check instead of looking at the flag.
    void set_update_check_now(bool on)
    {
        update_check_now_.store(on);
        if (on && update_check_wake_)
            update_check_wake_();
    }
    // Set while no other thread runs (before the services start, after they
    // stopped); an empty hook for none.
    void set_update_check_wake(std::function<void()> wake) { update_check_wake_ = std::move(wake); }
    bool get_update_check_now() const { return update_check_now_.load(); }

    // ---- accounts and identity (identity_mutex) ----
    void set_partner_id(const std::string &id);
    std::string get_partner_id();
    void set_app_id(const std::string &id);
    std::string get_app_id();
    // Stored lower-cased.
    void set_login_account(const std::string &name);
    std::string get_login_account();
    bool has_login_account();
    void set_password(const std::string &password, bool is_hash);
    std::string get_password();
    bool get_password_is_hash();
    void set_aux_auth(uint32_t mode, const std::string &value);
    uint32_t get_aux_auth_mode();
    std::string get_aux_auth_value();
    uint32_t get_as_family() const { return as_family_.load(); }
    void set_as_family(uint32_t family) { as_family_.store(family); }
    // Whether the log-on being made may write the machine's stored servers
    // wherever it authenticates (root asked for it); else only a log-on at
    // the machine's own AS does (savedPasswordRule.h).
    bool get_logon_names_stored() const { return logon_names_stored_.load(); }
    void set_logon_names_stored(bool on) { logon_names_stored_.store(on); }

    // ---- the user profile (profile mutex) ----
    bool load();
    bool save();
    void reset_profile();
    void apply_account_options();
    void set_auto_logon(bool on) { auto_logon_.store(on); }
    bool get_auto_logon() const { return auto_logon_.load(); }
    // The current account; when it is empty and accounts are saved, the first
    // saved account becomes current.
    std::string get_current_account();
    // The current account as it stands ("" when none), without that rule.
    std::string get_current_account_name();
    // Makes a name (lower-cased) the current account, saved or not yet.
    void set_current_account(const std::string &account);
    // Creates or updates the record, makes it current (the caller saves).
    void set_user(const std::string &account, const std::string &password, bool hash_pass,
                  const std::string &devid);
    // True when the account existed and was removed.
    bool delete_user(const std::string &account);
    // No current account any more (the records stay).
    void clear_current_account();
    std::vector<userRecord> get_users();
    std::string get_account_password();
    bool get_account_hash_pass();
    bool get_account_st();
    bool get_account_dlt();
    bool get_account_dlt_only();
    uint32_t get_account_vip_feature();
    std::string get_account_snid();
    uint32_t get_account_algo_level();
    std::string get_account_network_id();
    std::string get_account_devid();
    std::string get_account_devname();
    // The AS host the current account's saved password last authenticated to.
    std::string get_account_as_host();
    void set_account_as_host(const std::string &host);
    void set_account_algo_level(uint32_t level);
    // The current account's options (nothing changes without one).
    void set_account_dlt(bool on);
    void set_account_st(bool on);
    void set_account_dlt_only(bool on);
    void set_account_snid(const std::string &ids);
    void set_account_vip_feature(uint32_t bits);
    void set_account_network_id(const std::string &id);
    void set_account_devid(const std::string &id);
    void set_account_devname(const std::string &name);
    // The control server of the last successful log-on (port in network order).
    void get_control_server(ipAddress &v4, ipAddress &v6, uint16_t &port);
    void set_control_server(const ipAddress &address, uint16_t port);
    std::string get_ignore_ver();
    void set_ignore_ver(const std::string &version);
    // The AS server list of the geo file (its own lock), reloaded with the
    // profile and emptied with it.
    asGeoList &get_as_servers() { return as_servers_; }

    // ---- options of the current account ----
    bool get_dlt() const { return dlt_.load(); }
    void set_dlt(bool on)
    {
        dlt_.store(on);
        publish_tunnel_tables();
    }
    bool get_st() const { return st_.load(); }
    void set_st(bool on) { st_.store(on); }
    bool get_dlt_only() const { return dlt_only_.load(); }
    void set_dlt_only(bool on) { dlt_only_.store(on); }

    // ---- the device log-on's session (session_mutex) ----
    sessionInfo get_session();
    void set_session(const sessionInfo &info);
    // The gateway's device id the information reply looked up; stored alone
    // so the rest of the session is never written back over a newer one.
    void set_server_devid(const std::string &id);
    std::string get_ticket();
    std::string get_userid();
    std::string get_admin_token();
    void set_own_device_name(const std::string &name);
    std::string get_own_device_name();
    uint8_t get_smartnode();
    uint32_t get_feature();
    FJson get_api_gw_info();

    // ---- own addressing (own_mutex) ----
    ownAddressing get_own();
    void set_own(const ownAddressing &own);
    void get_tun_mac(uint8_t out[6]);
    ipAddress get_vip();
    void set_vip(const ipAddress &vip);
    ipAddress get_mask();
    void set_vip_and_mask(const ipAddress &vip, const ipAddress &mask);
    ipAddress get_virtual_gateway();
    void set_virtual_gateway(const ipAddress &gateway);
    // Own local tunnel port in network byte order.
    uint16_t get_local_port();
    void set_local_port(uint16_t port_network_order);
    void set_public_address(const ipAddress &address, uint16_t port_network_order);
    // The virtual gateway's hardware address; all zero until learnt (looked
    // up in the SA table and cached).
    void get_gateway_mac(uint8_t out[6]);

    // ---- gateway endpoint (endpoint_mutex) ----
    gatewayEndpoint get_gateway_endpoint();
    void set_gateway_endpoint(const gatewayEndpoint &endpoint);
    ipAddress get_gateway_address();
    void set_gateway_address(const ipAddress &a);

    // ---- tunnel parameters ----
    uint32_t get_mss() const { return mss_.load(); }
    void set_mss(uint32_t mss) { mss_.store(mss); }
    uint32_t get_algo_level() const { return algo_level_.load(); }
    void set_algo_level(uint32_t level) { algo_level_.store(level); }
    static void get_algo_pair_by_level(uint32_t level, uint32_t &algo, uint32_t &hmac);
    void get_algo_pair(uint32_t &algo, uint32_t &hmac);
    void get_account_algo_pair(uint32_t &algo, uint32_t &hmac);
    uint32_t get_forwarding() const { return 0; }

    // ---- addresses the OS worker routes by (address_mutex) ----
    ipAddress get_as_address(uint32_t family);
    void set_as_address(const ipAddress &a);
    std::vector<ipAddress> get_upstream_dns();
    void set_upstream_dns(std::vector<ipAddress> list);

    // ---- exit choice ----
    // The effective st switch (no internet exit through the tunnel).
    bool get_no_exit() const { return st_.load(); }
    void set_no_exit(bool on) { st_.store(on); }
    // True while a supernode is selected (the selected-supernode map holds one).
    bool has_selected_supernode();
    uint32_t get_internet_exits() const { return internet_exits_.load(); }
    void set_internet_exits(uint32_t n) { internet_exits_.store(n); }

    // ---- fixed switches (constants set by the constructor) ----
    bool get_dns_takeover() const { return true; }
    bool get_dns_proxy() const { return true; }
    bool get_fixed_protect() const { return true; }
    bool get_ipv6_switch() const { return true; }
    // The two DNS ring thresholds (both 30).
    uint32_t get_dns_ring_threshold(int) const { return 30; }

    // ---- DNS lists written by the network check (dns_mutex) ----
    std::string get_local_dns();
    void set_local_dns(const std::string &list);
    std::string get_usable_dns();
    void set_usable_dns(const std::string &list);

    // ---- OS worker flags, region, update information ----
    osWorkerFlags get_os_flags();
    void set_os_flags(const osWorkerFlags &flags);
    // The one flag of the route hand-over, without touching the others.
    void set_all_traffic_routed(bool on);
    // The region code of the device log-on ("nation").
    uint32_t get_region_code() const { return region_code_.load(); }
    void set_region_code(uint32_t code) { region_code_.store(code); }
    std::string get_region_loaded();
    void set_region_loaded(const std::string &region);
    updateInfo get_update_info();
    void set_update_info(const updateInfo &info);

    // ---- tables (each with its own lock) ----
    deviceTable &devices() { return devices_; }
    saTable &sas() { return sas_; }
    // Keys an SA from its 32-byte secret (key and IV from the MD5 chain of
    // the secret, the routines of the suite) and enters it in the SA table;
    // false when its vip or link pair is taken. Ports in network byte order;
    // peer_mac null leaves the MAC unknown.
    bool add_sa(uint8_t sa_type, const ipAddress &vip, const ipAddress &link_addr, uint16_t link_port,
                const ipAddress &send_addr, uint16_t send_port, const uint8_t secret[32],
                const uint8_t *peer_mac, uint32_t algo_type, uint32_t hmac_type, uint8_t is_gateway);
    // The own vip as a host prefix in the eroute table.
    bool add_own_host_route();
    // The eroute table: host routes of peer vips (flag 1) and subnets routed
    // by a device (flag 2, payload the device's vip); emptied by reset.
    ipPrefixTable &eroute() { return eroute_; }
    // What the tunnel reads for every packet besides the routes and SAs: the
    // exits, the smart-node and direct-link switches and the devices a
    // direct link may be tried to (tunnel/tunnelTables.h). Published again
    // after every change of one of them; while a batch of changes holds it
    // (tunnelTablesBatch), once when the batch ends.
    tunnelTables &tunnel_tables() { return tunnel_tables_; }
    void publish_tunnel_tables();
    class tunnelTablesBatch {
    public:
        explicit tunnelTablesBatch(dataCenter &dc) : dc_(dc) { dc_.tables_held_.fetch_add(1); }
        ~tunnelTablesBatch()
        {
            if (dc_.tables_held_.fetch_sub(1) == 1)
                dc_.publish_tunnel_tables();
        }
        tunnelTablesBatch(const tunnelTablesBatch &) = delete;
        tunnelTablesBatch &operator=(const tunnelTablesBatch &) = delete;

    private:
        dataCenter &dc_;
    };
    // The gateways' virtual networks (flag 1). It only grows: an address once
    // known to be virtual stays so for the life of the process.
    ipPrefixTable &vnet() { return vnet_; }
    // The one domain-pattern list: control command 26 and the main loop's
    // list file fill it, the DNS proxy matches names against it.
    proxy_auto_config &proxy_list() { return proxy_list_; }
    // The network list as a copy, replaced whole, and a network's name
    // ("" when the id is not listed).
    std::vector<networkRecord> get_networks();
    void set_networks(std::vector<networkRecord> list);
    std::string find_network_name(const std::string &id);
    // A copy of a link's counters (gateway or peer links) and its reverse.
    linkCounters get_counters(bool gateway);
    void set_counters(bool gateway, const linkCounters &counters);
    size_t domain_count();
    size_t speed_samples();

    // ---- networks, devices, names and supernodes (dataCenterNetworks.cpp,
    // dataCenterNames.cpp) ----
    networkList &networks() { return networks_; }
    // One device change from the AS (added or replaced, or removed with
    // `remove`): the device table, the peer links, the names, the selected
    // supernodes and the routes; the device message when `notify` is set.
    // An entry with the own device id is dropped.
    void update_device(const deviceInfo &device, bool remove, bool notify);
    // The eroute and virtual-network entries and the OS routes of a device.
    void update_route_after_device_change(const deviceInfo &device, bool remove, bool notify);
    // Queues the device message (event 2) with any status text.
    void notify_device_changed(const deviceInfo &device, const std::string &status);
    // The device message itself: the keys of the device's type (the JSON
    // writer puts them in key order).
    FJson device_message(const deviceInfo &device, const std::string &status);
    // Clears the tunnel routes (OS and eroute) and re-adds the own host route.
    void reset_routes();
    // A network switch's devices as the difference to the table: a device
    // listed as it is keeps its record, peer link and routes; a changed or
    // new one is entered; one no longer listed is erased, and its link and
    // routes go after the listed ones are in (a route it shared with a new
    // device is never absent: the OS routes are counted per device). The
    // names are entered afresh under the network's directory `suffix`.
    void apply_device_list(const std::vector<deviceInfo> &listed, const std::string &suffix);
    // The exit (proxy) and protected routes that a switch starts afresh.
    void reset_exit_routes();
    // Every name of a device (names, subnet names, SRV names, reverse name);
    // removal keeps the reverse name.
    void add_device_domains(const deviceInfo &device);
    void remove_device_domains(const deviceInfo &device);
    void add_srv_domains(const std::string &host, const ipAddress &address, const std::string &suffix,
                         uint32_t priority, uint32_t weight, uint32_t ldap_port);
    void remove_srv_domains(const std::string &suffix);
    void remove_domain_map(const std::string &name);
    // The own device name to the own vip, replacing an entry made with an
    // earlier vip.
    void add_own_domain();
    // The own full domain name and the directory suffix of a network (its
    // own entry replaced likewise).
    void set_network_domain(const std::string &network_id);
    // The directory suffix alone (the AS session sets it before it parses a
    // new network's devices).
    void set_directory_suffix(const std::string &suffix);
    std::string get_directory_suffix();
    void clear_domain_map();
    // Names are found in any letter case. The zero address when unknown.
    ipAddress lookup_domain(const std::string &name);
    // Filled only for an SRV name; false otherwise (outputs untouched).
    bool lookup_srv(const std::string &name, ipAddress &address, std::string &host, uint32_t &priority,
                    uint32_t &weight, uint32_t &port);
    // The host text of a name ("" when unknown); reverse names give the
    // device's name.
    std::string lookup_domain_name(const std::string &name);
    // Selects the supernodes of a comma-separated id list (empty: clears the
    // selection) and stores the list as the account's "last_snid"; false
    // only when the list has no piece.
    bool select_sn(const std::string &ids);
    bool add_select_sn_vip_and_dns(const ipAddress &vip, const std::string &dns);
    void remove_select_sn_vip_and_dns(const ipAddress &vip);
    // The st switch from the map: 1 when empty, else the account's "st".
    void check_select_sn_info_map_size();
    void clear_select_sn_map();
    void clear_select_sn();
    void update_select_sn_for_device(const deviceInfo &device, bool remove);
    // A direct link to a selected supernode came up or went down.
    void add_select_sn_for_device(const deviceInfo &device);
    void remove_select_sn_for_device(const deviceInfo &device);
    void notify_select_sn_changed();
    // The vip or the DNS list of the selected supernode at a position of the
    // map's order; false when the position is not below the count.
    bool get_device_address(size_t position, ipAddress &out);
    bool get_device_subnets(size_t position, std::vector<ipAddress> &out);
    size_t selected_supernode_count() { return select_sn_map_.size(); }

    // ---- upstream DNS servers and traffic history (dataCenterTraffic.cpp) ----
    // The upstream DNS list from a comma-separated text (empty: the usable
    // list), without virtual and IPv4 loopback addresses.
    void set_dns_servers(const std::string &list);
    // The virtual gateway, the own vip or an address in a known virtual
    // network.
    bool is_virtual_address(const ipAddress &a);
    // True when any address of a comma-separated list is virtual.
    bool has_virtual_address(const std::string &list);
    // One sample of a ring from byte counters now (or at `now_ms`, since the
    // epoch).
    void add_speed_sample(speedRing &ring, uint64_t rx_bytes, uint64_t tx_bytes, uint32_t delay);
    void add_speed_sample(speedRing &ring, uint64_t rx_bytes, uint64_t tx_bytes, uint32_t delay,
                          uint64_t now_ms);
    // "rx", "tx" and "delay" arrays, oldest first; JSON null when empty.
    void get_speed_history(speedRing &ring, FJson &reply);

    // ---- tunnel routes, virtual networks and traffic ----
    // eroute() and vnet() above: the tunnel routes and the virtual networks
    // (vnetworks.h has their add, remove and lookup).
    // Live traffic counters, added to per packet by the data path.
    flowCounters &gateway_flow() { return gateway_flow_; }
    flowCounters &peer_flow() { return peer_flow_; }
    // Speed histories of the gateway link and of the peer links.
    speedRing &gateway_speed() { return gateway_speed_; }
    speedRing &peer_speed() { return peer_speed_; }

private:
    CDLKConteroller *peer_links() const;
    bool tun_is_open() const;
    userRecord *_current_record(); // under profile_.mutex
    void _set_status_locked(uint32_t state);
    void _draw_tun_mac();
    // One name of the domain map: kept when present, or (replace) over it.
    void _add_domain_map(const std::string &name, const ipAddress &address, uint32_t srv,
                         const std::string &host, uint32_t priority, uint32_t weight, uint32_t port,
                         bool replace = false);
    // What a device back with another vip leaves behind at the old one: its
    // names, its exit entry, its host route and the subnets routed by it.
    void _drop_old_device(const deviceInfo &old);
    // What a device that left a switched network leaves behind: its peer
    // link, exit entry and host route (unless a listed device took its vip),
    // the subnets routed by it, and its counts of the OS routes.
    void _drop_left_device(const deviceInfo &old, bool vip_taken);
    // The OS route messages of a device's gateway network and subnets, added
    // or removed; the same filters both ways, so the counts stay even.
    void _post_device_routes(const deviceInfo &device, bool remove, bool notify);

    eventsCenter &events_;
    const connectionLinks links_;
    localtionDefsBase *defs_ = nullptr; // set once at start-up
    std::atomic<osInterfaceBase *> os_{nullptr};

    // Connection status.
    std::mutex state_mutex_;
    uint32_t state_ = CS_INIT; // state_mutex_
    std::atomic<uint32_t> reason_{DR_NONE};
    std::atomic<uint32_t> auth_step_{0};
    std::atomic<uint32_t> pre_auth_step_{0};
    std::atomic<uint32_t> pre_auth_code_{0};
    std::atomic<uint32_t> pre_reason_{0};
    std::atomic<int64_t> connect_time_{0};
    std::atomic<bool> cancel_{false};
    std::atomic<bool> update_check_now_{false};
    std::function<void()> update_check_wake_;

    // Accounts and identity.
    std::mutex identity_mutex_;
    std::string partner_id_;        // identity_mutex_
    std::string app_id_;            // identity_mutex_
    std::string login_account_;     // identity_mutex_
    std::string password_;          // identity_mutex_
    bool password_is_hash_ = false; // identity_mutex_
    uint32_t aux_mode_ = 0;         // identity_mutex_
    std::string aux_value_;         // identity_mutex_
    std::atomic<uint32_t> as_family_{2};
    std::atomic<bool> logon_names_stored_{false};
    std::atomic<bool> auto_logon_{false};
    userProfile profile_;
    asGeoList as_servers_;
    std::string ignore_ver_; // profile_.mutex

    // Options of the current account.
    std::atomic<bool> dlt_{true};
    std::atomic<bool> st_{true};
    std::atomic<bool> dlt_only_{false};

    std::mutex session_mutex_;
    sessionInfo session_; // session_mutex_
    std::mutex own_mutex_;
    ownAddressing own_; // own_mutex_
    std::mutex endpoint_mutex_;
    gatewayEndpoint endpoint_; // endpoint_mutex_

    std::atomic<uint32_t> mss_{1352};
    std::atomic<uint32_t> algo_level_{2};
    std::atomic<uint32_t> internet_exits_{0};
    std::atomic<uint32_t> region_code_{0};

    std::mutex address_mutex_;
    ipAddress as_address_v4_{};           // address_mutex_
    ipAddress as_address_v6_{};           // address_mutex_
    std::vector<ipAddress> upstream_dns_; // address_mutex_

    std::mutex dns_mutex_;
    std::string local_dns_;  // dns_mutex_
    std::string usable_dns_; // dns_mutex_

    std::mutex misc_mutex_;
    osWorkerFlags os_flags_;    // misc_mutex_
    std::string region_loaded_; // misc_mutex_; the region code the geo table was last read for
    updateInfo update_;         // misc_mutex_

    // Tables filled by the AS session and the data plane.
    networkList networks_; // own mutex
    deviceTable devices_;
    ipPrefixTable eroute_{ipPrefixTable::READ_MOSTLY}; // looked up for every tunnel packet
    ipPrefixTable vnet_;
    saTable sas_;
    domainMap domains_;         // own reader-writer lock
    selectSnMap select_sn_map_; // own reader-writer lock
    tunnelTables tunnel_tables_;
    std::mutex tunnel_tables_mutex_; // one gathering and publish at a time
    std::atomic<int> tables_held_{0};
    flowCounters gateway_flow_; // atomics, no lock
    flowCounters peer_flow_;    // atomics, no lock
    speedRing gateway_speed_;   // own mutex
    speedRing peer_speed_;      // own mutex
    proxy_auto_config proxy_list_;
};

// The rule that declares a connection established: the tunnel built (flag 0)
// and the AS's confirmed switch (flag 1), in either order.
class connectedCondition : public singleton<connectedCondition> {
    friend class singleton<connectedCondition>;

public:
    void stepComplete(int index);
    void reset();

private:
    explicit connectedCondition(dataCenter &state) : state_(state) {}
    ~connectedCondition() = default;
    dataCenter &state_;
    std::mutex mutex_;
    bool flags_[2] = {false, false}; // mutex_
};

// The getters of the two process-wide objects build them with what they are
// handed (linux/ostreld/daemonRoot.cpp, the one place that reaches the others).
template <>
dataCenter &singleton<dataCenter>::instance();
template <>
connectedCondition &singleton<connectedCondition>::instance();
