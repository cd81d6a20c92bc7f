#pragma once

#include <mutex>
#include <string>

#include "productIdentity.h"

// The daemon's paths, fixed names, version and default servers. One instance
// (the platform's subclass) exists; every component reaches it through the
// central state. Getters return copies.
class localtionDefsBase {
public:
    localtionDefsBase() = default;
    virtual ~localtionDefsBase() = default;
    localtionDefsBase(const localtionDefsBase &) = delete;
    localtionDefsBase &operator=(const localtionDefsBase &) = delete;

    virtual std::string get_version();
    virtual std::string get_asgeo_file();
    virtual std::string get_log_dir();
    virtual std::string get_log_name();
    virtual std::string get_ctl_socket_path();
    virtual std::string get_ident();
    virtual std::string get_config_dir();
    virtual std::string get_config_file();
    virtual std::string get_config_tmp_file();
    virtual std::string get_option_file();
    virtual std::string get_as_host();
    virtual void set_as_host(const std::string &host);
    virtual std::string get_update_host();
    virtual std::string get_geoip_file();
    virtual std::string get_update_dir();
    virtual std::string get_ip_cmd();
    virtual std::string get_iptables_cmd();
    virtual std::string get_resolv_conf();
    virtual std::string get_random_dev();
    virtual std::string get_netinfo_backup_file();
    virtual std::string get_cert_file();
    virtual std::string get_update_domains_file();
    virtual std::string get_history_file();
    virtual std::string get_login_flag_file();
    // Sets the AS host and the update host from the application id.
    virtual void select_default_servers(const std::string &app_id);

    // Written by the entry point before any worker starts, read-only after.
    std::string config_dir = "/etc/tarv";
    std::string tmp_dir = "/tmp";
    std::string res_dir = "/etc/tarv";

private:
    std::mutex host_lock_;
    std::string as_host_;     // guarded by host_lock_
    std::string update_host_; // guarded by host_lock_
};

// Application ids that select their own servers, and the default endpoints.
constexpr const char *PARTNER_APP_ID = "HNXT7Q2W9PLR4MZK8VJD";
constexpr const char *PARTNER_SERVER_HOST = "partner.ostrel.example";
constexpr const char *PRODUCT_AS_HOST = "as.ostrel.example";
constexpr const char *PRODUCT_UPDATE_HOST = "update.ostrel.example";
constexpr const char *SHARED_C_SERVER_HOST = "c.apps.ostrel.example";
constexpr const char *SHARED_SERVER_HOST = "apps.ostrel.example";
