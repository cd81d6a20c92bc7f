#include "control/dataCenter.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/logger.h"
#include "foundation/randomBytes.h"
#include "os/localtionDefsBase.h"

dataCenter::dataCenter()
{
    logger_instance(); // built first, so it outlives the central state
}

void dataCenter::set_local_defs(localtionDefsBase *defs)
{
    defs_ = defs;
    if (defs)
        logger_instance().set_location(defs->get_log_dir().c_str(), defs->get_log_name().c_str());
}

void dataCenter::init()
{
    {
        std::lock_guard<std::mutex> g(own_mutex_);
        if (!random_bytes(tun_mac_, sizeof tun_mac_))
            memset(tun_mac_, 0x08, sizeof tun_mac_);
        tun_mac_[0] = uint8_t((tun_mac_[0] & 0xFC) | 0x02); // unicast, locally administered
    }
    // The user profile is loaded here once it exists; without a current
    // account the daemon waits for a registration or a log-on.
    if (get_current_account_name().empty()) {
        std::lock_guard<std::mutex> g(state_mutex_);
        state_ = CS_WAIT_REGISTER;
    }
}

uint32_t dataCenter::get_status()
{
    std::lock_guard<std::mutex> g(state_mutex_);
    return state_;
}

void dataCenter::set_status(uint32_t state)
{
    if (state == CS_TUNNEL_BUILT)
        connect_time_.store(int64_t(time(nullptr)));
    std::lock_guard<std::mutex> g(state_mutex_);
    if (state == CS_DISCONNECTED && state_ == CS_WAIT_REGISTER)
        return;
    state_ = state;
}

bool dataCenter::record_disconnect_reason(uint32_t reason)
{
    uint32_t none = DR_NONE;
    return reason_.compare_exchange_strong(none, reason);
}

void dataCenter::set_partner_id(const std::string &id)
{
    std::lock_guard<std::mutex> g(identity_mutex_);
    partner_id_ = id;
}

std::string dataCenter::get_partner_id()
{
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
    std::string lower = name;
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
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
    std::lock_guard<std::mutex> g(identity_mutex_);
    return !login_account_.empty();
}

std::string dataCenter::get_current_account_name()
{
    std::lock_guard<std::mutex> g(identity_mutex_);
    return current_account_;
}

void dataCenter::get_tun_mac(uint8_t out[6])
{
    std::lock_guard<std::mutex> g(own_mutex_);
    memcpy(out, tun_mac_, sizeof tun_mac_);
}

std::string dataCenter::get_account_network_id()
{
    // The account records arrive with the user profile; none is kept yet.
    return "";
}

std::string dataCenter::find_network_name(const std::string &id)
{
    // The network list arrives with the AS session; none is kept yet.
    (void)id;
    return "";
}

void dataCenter::set_own_device_name(const std::string &name)
{
    std::lock_guard<std::mutex> g(own_mutex_);
    own_device_name_ = name;
}

std::string dataCenter::get_own_device_name()
{
    std::lock_guard<std::mutex> g(own_mutex_);
    return own_device_name_;
}

void dataCenter::set_vip(const ipAddress &vip)
{
    std::lock_guard<std::mutex> g(own_mutex_);
    vip_ = vip;
}

ipAddress dataCenter::get_vip()
{
    std::lock_guard<std::mutex> g(own_mutex_);
    return vip_;
}

ipAddress dataCenter::get_virtual_gateway()
{
    std::lock_guard<std::mutex> g(own_mutex_);
    return vgateway_;
}

void dataCenter::set_virtual_gateway(const ipAddress &gateway)
{
    std::lock_guard<std::mutex> g(own_mutex_);
    vgateway_ = gateway;
}
