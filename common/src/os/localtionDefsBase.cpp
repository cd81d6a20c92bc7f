/*
 * Builds paths by appending fixed names to config_dir, tmp_dir or res_dir at the time of the call,
 * so a directory set at startup shows in each path based on it. The two server names are the state
 * that may change later: select_default_servers fills both, set_as_host replaces just the AS one,
 * and host_lock_ covers every access to them here.
 */
#include "os/localtionDefsBase.h"

std::string localtionDefsBase::get_version()
{
    return PRODUCT_VERSION;
}
std::string localtionDefsBase::get_asgeo_file()
{
    return res_dir + "/" + "asgeo.dat";
}
std::string localtionDefsBase::get_log_dir()
{
    return tmp_dir + "/tarv";
}
std::string localtionDefsBase::get_log_name()
{
    return "tarv";
}
std::string localtionDefsBase::get_ctl_socket_path()
{
    return "";
}
std::string localtionDefsBase::get_ident()
{
    return "TARV_IDENT";
}
std::string localtionDefsBase::get_config_dir()
{
    return config_dir;
}
std::string localtionDefsBase::get_config_file()
{
    return config_dir + "/service.cfg";
}
std::string localtionDefsBase::get_config_tmp_file()
{
    return config_dir + "/service.cfg.tmp";
}
std::string localtionDefsBase::get_option_file()
{
    return config_dir + "/" + "tarv.opt";
}

std::string localtionDefsBase::get_as_host()
{
    std::lock_guard<std::mutex> g(host_lock_);
    // The returned copy is made before the guard is released, so the caller holds no reference
    // into a string that another thread may be replacing.
    return as_host_;
}

void localtionDefsBase::set_as_host(const std::string &host)
{
    std::lock_guard<std::mutex> g(host_lock_);
    // Lasts until the next select_default_servers call overwrites it; the update host is not
    // touched.
    as_host_ = host;
}

std::string localtionDefsBase::get_update_host()
{
    std::lock_guard<std::mutex> g(host_lock_);
    return update_host_;
}

std::string localtionDefsBase::get_geoip_file()
{
    return res_dir + "/" + "geoip.dat";
}
std::string localtionDefsBase::get_update_dir()
{
    return tmp_dir + "/.update";
}
std::string localtionDefsBase::get_ip_cmd()
{
    return "ip";
}
std::string localtionDefsBase::get_iptables_cmd()
{
    return "iptables";
}
std::string localtionDefsBase::get_resolv_conf()
{
    return "/etc/resolv.conf";
}
std::string localtionDefsBase::get_random_dev()
{
    return "/dev/urandom";
}
std::string localtionDefsBase::get_netinfo_backup_file()
{
    return config_dir + "/" + ".netinfo.backup";
}
std::string localtionDefsBase::get_cert_file()
{
    return config_dir + "/" + "wosign.cer";
}
std::string localtionDefsBase::get_update_domains_file()
{
    return config_dir + "/" + "update.domains";
}
std::string localtionDefsBase::get_history_file()
{
    return res_dir + "/" + ".history_info";
}
std::string localtionDefsBase::get_login_flag_file()
{
    return config_dir + "/" + ".login.flag";
}

void localtionDefsBase::select_default_servers(const std::string &app_id)
{
    // Held over both assignments, so no getter sees a cleared or half-chosen pair. Two separate
    // getter calls can still fall on either side of a switch.
    std::lock_guard<std::mutex> g(host_lock_);
    as_host_.clear();
    update_host_.clear();
    // Exact ids are compared before the first-letter rule, so they win over it.
    if (app_id == PARTNER_APP_ID) {
        as_host_ = update_host_ = PARTNER_SERVER_HOST;
    } else if (app_id == BUILTIN_APP_ID) {
        as_host_ = PRODUCT_AS_HOST;
        update_host_ = PRODUCT_UPDATE_HOST;
    } else if (!app_id.empty() && app_id[0] == 'C') {
        as_host_ = update_host_ = SHARED_C_SERVER_HOST;
    } else {
        // An empty id ends up here as well.
        as_host_ = update_host_ = SHARED_SERVER_HOST;
    }
}
