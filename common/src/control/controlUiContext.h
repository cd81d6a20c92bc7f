/*
 * Lets the control socket's handlers work against the abstract uiContext while the daemon's real
 * objects stay behind it. The object holds four references and no data of its own, so its answers
 * are as fresh as the objects it asks. Reads and settings go to the central state, live connection
 * details and session commands mainly to the control center, waiting for events to the events
 * center and registration to the registrar.
 */
#pragma once
// The daemon's answer to what the control socket's handlers ask: its central
// state and the control center's connection, AS session, gateway, peer links
// and log channel.

#include "services/uiContext.h"

class dataCenter;
class controlCenter;
class eventsCenter;
class deviceAutoRegister;

// Handlers see only the base class, so a new question needs a pure declaration there, an override
// here and a forwarding body.
class controlUiContext : public uiContext {
public:
    // Only references are stored: the caller keeps ownership, and all four objects must outlive
    // this one.
    controlUiContext(dataCenter &state, controlCenter &control, eventsCenter &events,
                     deviceAutoRegister &registrar)
        : state_(state), control_(control), events_(events), registrar_(registrar)
    {}

    localtionDefsBase *get_local_defs() override;
    // May be null, unlike the tables below that come back as references.
    osInterfaceBase *os_interface() override;
    uint32_t get_status() override;
    // Changes the status only from one of the listed states; the result tells the caller whether
    // to go on.
    bool set_status_from(std::initializer_list<uint32_t> from, uint32_t state) override;
    void get_status_json(uint32_t state, FJson &reply) override;
    int64_t get_connect_time() override;
    linkCounters get_counters(bool gateway) override;
    // Rates of the gateway link and of the peer links (the dlt fields) in one structure.
    uiSpeeds read_speeds() override;
    void read_speed_history(FJson &reply) override;
    updateInfo get_update_info() override;
    std::string get_ignore_ver() override;
    void set_ignore_ver(const std::string &version) override;
    void set_update_check_now(bool on) override;
    sessionInfo get_session() override;
    ownAddressing get_own() override;
    gatewayEndpoint get_gateway_endpoint() override;
    std::string selected_gateway_id() override;
    void store_selected_gateway_id(const std::string &id) override;
    // Empty while no tunnel device exists.
    std::string tun_name() override;
    // This and the two socket getters below answer -1 when there is no connection object to ask.
    int as_socket() override;
    int gateway_socket() override;
    int gateway_keepalive_socket() override;
    // Fills server and socket only when it returns true.
    bool log_channel_link(ipAddress &server, int &socket) override;
    std::string get_partner_id() override;
    void set_partner_id(const std::string &id) override;
    std::string get_app_id() override;
    void set_app_id(const std::string &id) override;
    std::string get_current_account() override;
    std::string get_current_account_name() override;
    void set_current_account(const std::string &account) override;
    void set_login_account(const std::string &name) override;
    // is_hash describes the text as given; it does not ask for hashing.
    void set_password(const std::string &password, bool is_hash) override;
    bool get_password_is_hash() override;
    void set_aux_auth(uint32_t mode, const std::string &value) override;
    void set_as_family(uint32_t family) override;
    void set_logon_names_stored(bool on) override;
    std::vector<userRecord> get_users() override;
    bool delete_user(const std::string &account) override;
    void reset_profile() override;
    bool save() override;
    void get_control_server(ipAddress &v4, ipAddress &v6, uint16_t &port) override;
    std::string get_account_password() override;
    bool get_account_hash_pass() override;
    std::string get_account_devid() override;
    std::string get_account_network_id() override;
    std::string get_account_snid() override;
    bool get_auto_logon() override;
    void set_auto_logon(bool on) override;
    bool get_account_dlt() override;
    void set_account_dlt(bool on) override;
    bool get_account_st() override;
    void set_account_st(bool on) override;
    bool get_account_dlt_only() override;
    void set_account_dlt_only(bool on) override;
    uint32_t get_account_algo_level() override;
    void set_account_algo_level(uint32_t level) override;
    uint32_t get_account_vip_feature() override;
    bool get_dlt() override;
    void set_dlt(bool on) override;
    bool get_st() override;
    void set_st(bool on) override;
    void set_dlt_only(bool on) override;
    void set_algo_level(uint32_t level) override;
    void set_cancel(bool on) override;
    void set_disconnect_reason(uint32_t reason) override;
    bool select_sn(const std::string &ids) override;
    // Gives RC_FAILED when no AS session object exists.
    int switch_network(const std::string &id) override;
    void connect() override;
    void logout() override;
    std::vector<networkRecord> get_networks() override;
    // The tables are handed out by reference and stay owned by the central state.
    deviceTable &devices() override;
    saTable &sas() override;
    ipAddress get_gateway_address() override;
    uint32_t get_as_family() override;
    ipAddress get_as_address(uint32_t family) override;
    std::vector<ipAddress> get_upstream_dns() override;
    bool has_selected_supernode() override;
    void set_all_traffic_routed(bool on) override;
    CDLKConteroller *get_dlk() override;
    proxy_auto_config &proxy_list() override;
    // Blocks the calling thread for up to the given time, so it belongs on a thread that can
    // afford to wait.
    bool wait_event(std::string &record, uint64_t milliseconds) override;
    void end_event_wait() override;
    int start_register() override;

private:
    // The accessors are const yet give a mutable object: constness of this class covers the
    // references, not what they refer to.
    dataCenter &state() const { return state_; }
    controlCenter &control() const { return control_; }
    dataCenter &state_;
    controlCenter &control_;
    // Shared by wait_event() and end_event_wait(), which work as a pair only because both use this
    // one object.
    eventsCenter &events_;
    deviceAutoRegister &registrar_;
};
