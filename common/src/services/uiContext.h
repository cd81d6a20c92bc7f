#pragma once
// What the control socket's handlers read and drive of the rest of the
// daemon: the central state's status, accounts, session and tables, and the
// control center's connection, its AS session, gateway, peer links and log
// channel. The daemon answers from its central state
// (controlUiContext); a test may hand the daemon's or one of its own.
// Operations named as the central state's keep its meaning and its locks.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "FJson.h"
#include "foundation/clock.h"
#include "foundation/ipAddress.h"
#include "foundation/trafficCounters.h"
#include "services/stateRecords.h"

class CDLKConteroller;
class deviceTable;
class localtionDefsBase;
class osInterfaceBase;
class proxy_auto_config;
class saTable;

// The current speeds of the gateway link and of the peer links, bytes per
// second (the speed rings' current rates).
struct uiSpeeds {
    uint32_t rx = 0, tx = 0, dlt_rx = 0, dlt_tx = 0;
};

class uiContext {
public:
    virtual ~uiContext() = default;

    // ---- paths and the OS interface ----
    virtual localtionDefsBase *get_local_defs() = 0;
    // The control center's OS interface, else the central state's.
    virtual osInterfaceBase *os_interface() = 0;

    // ---- status (status, information, speed, update check) ----
    virtual uint32_t get_status() = 0;
    // set_status only while the state is one of `from` (one hold of the
    // state lock); true when it was changed.
    virtual bool set_status_from(std::initializer_list<uint32_t> from, uint32_t state) = 0;
    // "status", then outside CS_CONNECTED the reason and the pre_* members.
    virtual void get_status_json(uint32_t state, FJson &reply) = 0;
    virtual int64_t get_connect_time() = 0;
    virtual linkCounters get_counters(bool gateway) = 0;
    // The clock the gateway's keepalive answers are stamped on (the
    // gateway context's): the status tells how long ago the last one came.
    virtual daemonClock &clock() { return system_clock(); }
    virtual uiSpeeds read_speeds() = 0;
    // The gateway speed history, oldest sample first, as the unsigned arrays
    // "rx", "tx" and "delay" (null while the ring is empty).
    virtual void read_speed_history(FJson &reply) = 0;
    virtual updateInfo get_update_info() = 0;
    virtual std::string get_ignore_ver() = 0;
    virtual void set_ignore_ver(const std::string &version) = 0;
    virtual void set_update_check_now(bool on) = 0;
    virtual sessionInfo get_session() = 0;
    virtual ownAddressing get_own() = 0;
    virtual gatewayEndpoint get_gateway_endpoint() = 0;
    // The gateway's device id an earlier information reply looked up, and
    // the store of one looked up now (alone, under the session lock).
    virtual std::string selected_gateway_id() = 0;
    virtual void store_selected_gateway_id(const std::string &id) = 0;
    // Name of the tunnel device ("" while there is none).
    virtual std::string tun_name() = 0;
    // Descriptors of the AS connection's socket, the gateway tunnel's socket
    // and its keepalive socket; -1 when none.
    virtual int as_socket() = 0;
    virtual int gateway_socket() = 0;
    virtual int gateway_keepalive_socket() = 0;
    // While the log upload channel is connected: its server's address and
    // its socket's descriptor (true).
    virtual bool log_channel_link(ipAddress &server, int &socket) = 0;

    // ---- identity and the saved accounts ----
    virtual std::string get_partner_id() = 0;
    virtual void set_partner_id(const std::string &id) = 0;
    virtual std::string get_app_id() = 0;
    virtual void set_app_id(const std::string &id) = 0;
    // The current account; when it is empty and accounts are saved, the first
    // saved account becomes current.
    virtual std::string get_current_account() = 0;
    // The current account as it stands ("" when none), without that rule.
    virtual std::string get_current_account_name() = 0;
    virtual void set_current_account(const std::string &account) = 0;
    virtual void set_login_account(const std::string &name) = 0;
    virtual void set_password(const std::string &password, bool is_hash) = 0;
    virtual bool get_password_is_hash() = 0;
    virtual void set_aux_auth(uint32_t mode, const std::string &value) = 0;
    virtual void set_as_family(uint32_t family) = 0;
    // Root's explicit choice that the log-on it starts makes the machine's
    // stored servers (control server, AS list) its AS's, wherever that is.
    virtual void set_logon_names_stored(bool on) = 0;
    virtual std::vector<userRecord> get_users() = 0;
    virtual bool delete_user(const std::string &account) = 0;
    virtual void reset_profile() = 0;
    virtual bool save() = 0;
    // The control server of the last successful log-on (port in network order).
    virtual void get_control_server(ipAddress &v4, ipAddress &v6, uint16_t &port) = 0;
    virtual std::string get_account_password() = 0;
    virtual bool get_account_hash_pass() = 0;
    virtual std::string get_account_devid() = 0;
    virtual std::string get_account_network_id() = 0;
    virtual std::string get_account_snid() = 0;

    // ---- options of the current account ----
    virtual bool get_auto_logon() = 0;
    virtual void set_auto_logon(bool on) = 0;
    virtual bool get_account_dlt() = 0;
    virtual void set_account_dlt(bool on) = 0;
    virtual bool get_account_st() = 0;
    virtual void set_account_st(bool on) = 0;
    virtual bool get_account_dlt_only() = 0;
    virtual void set_account_dlt_only(bool on) = 0;
    virtual uint32_t get_account_algo_level() = 0;
    virtual void set_account_algo_level(uint32_t level) = 0;
    virtual uint32_t get_account_vip_feature() = 0;
    virtual bool get_dlt() = 0;
    virtual void set_dlt(bool on) = 0;
    virtual bool get_st() = 0;
    virtual void set_st(bool on) = 0;
    virtual void set_dlt_only(bool on) = 0;
    virtual void set_algo_level(uint32_t level) = 0;

    // ---- the session's commands ----
    virtual void set_cancel(bool on) = 0;
    virtual void set_disconnect_reason(uint32_t reason) = 0;
    // Selects the supernodes of a comma-separated id list; false only when
    // the list has no piece.
    virtual bool select_sn(const std::string &ids) = 0;
    // Asks the AS session to switch networks: its result code (RC_FAILED
    // without a session).
    virtual int switch_network(const std::string &id) = 0;
    // Signals the control worker to connect, or to log out.
    virtual void connect() = 0;
    virtual void logout() = 0;

    // ---- lists and routes ----
    virtual std::vector<networkRecord> get_networks() = 0;
    virtual deviceTable &devices() = 0;
    virtual saTable &sas() = 0;
    virtual ipAddress get_gateway_address() = 0;
    virtual uint32_t get_as_family() = 0;
    virtual ipAddress get_as_address(uint32_t family) = 0;
    virtual std::vector<ipAddress> get_upstream_dns() = 0;
    virtual bool has_selected_supernode() = 0;
    virtual void set_all_traffic_routed(bool on) = 0;
    // The peer-link controller (null while there is none).
    virtual CDLKConteroller *get_dlk() = 0;
    // The one domain-pattern list the DNS proxy matches names against.
    virtual proxy_auto_config &proxy_list() = 0;

    // ---- events and registration ----
    // The oldest event record for the clients (taken out of the queue);
    // false when none arrived within `milliseconds`.
    virtual bool wait_event(std::string &record, uint64_t milliseconds) = 0;
    // Ends that wait at once with no record (the stop of its consumer).
    virtual void end_event_wait() = 0;
    // Command 25: starts a registration run in the background (its result
    // code; the outcome comes later as an event).
    virtual int start_register() = 0;
};
