#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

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

    // ---- own addressing ----
    void get_tun_mac(uint8_t out[6]);

    // ---- tunnel parameters ----
    uint32_t get_mss() const { return mss_.load(); }
    void set_mss(uint32_t mss) { mss_.store(mss); }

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

    std::atomic<uint32_t> mss_{1352};
};
