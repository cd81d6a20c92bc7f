#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ipAddress.h"
#include "singleton.h"

class localtionDefsBase;

// Connection state (the "status" reported to the application). 0 is never set.
enum connectionState : uint32_t {
    CS_INIT = 1,
    CS_CONNECTING = 2,
    CS_CONNECTED = 3,
    CS_DISCONNECTED = 4,
    CS_TUNNEL_BUILT = 5,
    CS_WAIT_REGISTER = 6,
    CS_REGISTERING = 7,
    CS_DISCONNECTING = 8,
    CS_RECONNECT_WAIT = 9,
};

// Why the last connection ended (0: none recorded).
enum disconnectReason : uint32_t {
    DR_NONE = 0,
    DR_USER = 1,
    DR_LOGON_4 = 2,
    DR_NETWORK = 3,
    DR_NO_ACCOUNT = 4,
    DR_LOGON_7 = 5,
    DR_LOGON_8 = 6,
    DR_LOGON_12 = 7,
    DR_DUPLICATE_DEVICE = 8,
    DR_LOGON_14 = 9,
    DR_LOGON_9 = 10,
    DR_LOGON_11 = 11,
    DR_USER_REMOVED = 12,
    DR_DEVICE_REMOVED = 13,
    DR_DEVICE_DELETED = 14,
    DR_TUN_FAILED = 15,
    DR_DTYPE_CHANGED = 16,
    DR_LOGON_10 = 17,
    DR_RELOGIN = 18,
    DR_RESERVED_19 = 19,
    DR_REGISTER_FAILED = 20,
    DR_LOGON_21 = 21,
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

// The daemon's shared state. This holds the start-up and connection-status
// part; each group of members carries the lock that guards it.
class dataCenter : public singleton<dataCenter> {
    friend class singleton<dataCenter>;

public:
    // ---- start-up ----
    // Keeps the path table and hands its log directory and name to the logger.
    void set_local_defs(localtionDefsBase *defs);
    localtionDefsBase *get_local_defs() const { return defs_; }
    // Draws the own tunnel hardware address and loads the profile; with no
    // current account the state becomes CS_WAIT_REGISTER (without an event).
    void init();

    // ---- connection status (state_mutex) ----
    std::mutex &state_mutex() { return state_mutex_; }
    uint32_t get_status();
    // Changes the state; CS_DISCONNECTED is refused while waiting for
    // registration. CS_TUNNEL_BUILT stamps the connect time.
    void set_status(uint32_t state);
    uint32_t get_disconnect_reason() const { return reason_.load(); }
    // Overwrites the reason (user actions, the start of a connect).
    void set_disconnect_reason(uint32_t reason) { reason_.store(reason); }
    // Records the reason only while none is recorded, so the first cause
    // stays; true when it was recorded.
    bool record_disconnect_reason(uint32_t reason);
    uint32_t get_auth_step() const { return auth_step_.load(); }
    void set_auth_step(uint32_t step) { auth_step_.store(step); }
    int64_t get_connect_time() const { return connect_time_.load(); }
    // Cancel flag: aborts a log-on or reconnect wait in progress.
    void set_cancel(bool on) { cancel_.store(on); }
    bool is_cancelled() const { return cancel_.load(); }

    // ---- accounts and identity (identity_mutex) ----
    void set_partner_id(const std::string &id);
    std::string get_partner_id();
    void set_app_id(const std::string &id);
    std::string get_app_id();
    // Stored lower-cased.
    void set_login_account(const std::string &name);
    std::string get_login_account();
    bool has_login_account();
    // The profile's current account name ("" when the profile holds none).
    std::string get_current_account_name();
    void set_auto_logon(bool on) { auto_logon_.store(on); }
    bool get_auto_logon() const { return auto_logon_.load(); }

    // The network id of the current account's record ("" without one).
    std::string get_account_network_id();
    // Name of the last network record with this id ("" when none matches).
    std::string find_network_name(const std::string &id);

    // ---- own addressing (own_mutex) ----
    void get_tun_mac(uint8_t out[6]);
    void set_own_device_name(const std::string &name);
    std::string get_own_device_name();
    // Own virtual address and the virtual gateway (own_mutex).
    ipAddress get_vip();
    void set_vip(const ipAddress &vip);
    ipAddress get_virtual_gateway();
    void set_virtual_gateway(const ipAddress &gateway);

    // ---- tunnel parameters ----
    uint32_t get_mss() const { return mss_.load(); }
    void set_mss(uint32_t mss) { mss_.store(mss); }

    // ---- addresses the OS worker routes by (address_mutex_) ----
    // AS address family (2 or 30) and the AS's address of each family.
    uint32_t get_as_family() const { return as_family_.load(); }
    void set_as_family(uint32_t family) { as_family_.store(family); }
    ipAddress get_as_address(uint32_t family)
    {
        std::lock_guard<std::mutex> g(address_mutex_);
        return family == IP_FAMILY_V6 ? as_address_v6_ : as_address_v4_;
    }
    void set_as_address(const ipAddress &a)
    {
        std::lock_guard<std::mutex> g(address_mutex_);
        (a.family == IP_FAMILY_V6 ? as_address_v6_ : as_address_v4_) = a;
    }
    // The gateway server of the tunnel.
    ipAddress get_gateway_address() { std::lock_guard<std::mutex> g(address_mutex_); return gateway_address_; }
    void set_gateway_address(const ipAddress &a) { std::lock_guard<std::mutex> g(address_mutex_); gateway_address_ = a; }
    // Upstream DNS servers of the tunnel.
    std::vector<ipAddress> get_upstream_dns() { std::lock_guard<std::mutex> g(address_mutex_); return upstream_dns_; }
    void set_upstream_dns(std::vector<ipAddress> list) { std::lock_guard<std::mutex> g(address_mutex_); upstream_dns_ = std::move(list); }
    // The virtual-address test: the own virtual address, the virtual gateway
    // or an address inside one of the virtual networks.
    bool is_virtual_address(const ipAddress &a)
    {
        if (a.family == IP_FAMILY_NONE)
            return false;
        if (ipAddress::equal(a, get_vip()) || ipAddress::equal(a, get_virtual_gateway()))
            return true;
        std::lock_guard<std::mutex> g(address_mutex_);
        for (const auto &n : virtual_networks_) {
            if (a.family == IP_FAMILY_V4 && ip_in_subnet(a, n.first, n.second))
                return true;
        }
        return false;
    }
    // The virtual networks as (network, mask) pairs.
    void set_virtual_networks(std::vector<std::pair<ipAddress, ipAddress>> nets)
    {
        std::lock_guard<std::mutex> g(address_mutex_);
        virtual_networks_ = std::move(nets);
    }

    // ---- exit choice ----
    // The effective st switch (no internet exit through the tunnel).
    bool get_no_exit() const { return no_exit_.load(); }
    void set_no_exit(bool on) { no_exit_.store(on); }
    // At least one supernode is selected.
    bool has_selected_supernode() const { return supernode_selected_.load(); }
    void set_selected_supernode(bool on) { supernode_selected_.store(on); }

    // ---- fixed switches (constants set by the constructor) ----
    bool get_dns_takeover() const { return true; }
    bool get_fixed_protect() const { return true; }

    // ---- DNS lists written by the network check (dns_mutex_) ----
    std::string get_local_dns() { std::lock_guard<std::mutex> g(dns_mutex_); return local_dns_; }
    void set_local_dns(const std::string &list) { std::lock_guard<std::mutex> g(dns_mutex_); local_dns_ = list; }
    std::string get_usable_dns() { std::lock_guard<std::mutex> g(dns_mutex_); return usable_dns_; }
    void set_usable_dns(const std::string &list) { std::lock_guard<std::mutex> g(dns_mutex_); usable_dns_ = list; }

    // The cancel flag as the socket waits take it.
    const std::atomic<bool> *cancel_flag() const { return &cancel_; }

private:
    dataCenter();
    ~dataCenter() = default;

    localtionDefsBase *defs_ = nullptr; // set once at start-up

    std::mutex state_mutex_;
    uint32_t state_ = CS_INIT; // state_mutex_
    std::atomic<uint32_t> reason_{DR_NONE};
    std::atomic<uint32_t> auth_step_{0};
    std::atomic<int64_t> connect_time_{0};
    std::atomic<bool> cancel_{false};

    std::mutex identity_mutex_;
    std::string partner_id_;      // identity_mutex_
    std::string app_id_;          // identity_mutex_
    std::string login_account_;   // identity_mutex_
    std::string current_account_; // identity_mutex_
    std::atomic<bool> auto_logon_{false};

    std::mutex own_mutex_;
    uint8_t tun_mac_[6] = {}; // own_mutex_
    std::string own_device_name_; // own_mutex_
    ipAddress vip_{};             // own_mutex_
    ipAddress vgateway_{};        // own_mutex_

    std::atomic<uint32_t> mss_{1352};
    std::mutex address_mutex_;
    ipAddress as_address_v4_{};       // address_mutex_
    ipAddress as_address_v6_{};       // address_mutex_
    ipAddress gateway_address_{};     // address_mutex_
    std::vector<ipAddress> upstream_dns_; // address_mutex_
    std::vector<std::pair<ipAddress, ipAddress>> virtual_networks_; // address_mutex_ (network, mask)
    std::atomic<uint32_t> as_family_{IP_FAMILY_V4};
    std::atomic<bool> no_exit_{true};
    std::atomic<bool> supernode_selected_{false};
    std::mutex dns_mutex_;
    std::string local_dns_;  // dns_mutex_
    std::string usable_dns_; // dns_mutex_
};
