// Construction, start-up, the per-connection reset and the small lookups.
#include "control/dataCenter.h"

#include <cstring>
#include <utility>

#include "foundation/logger.h"
#include "foundation/randomBytes.h"
#include "os/localtionDefsBase.h"

dataCenter::dataCenter(eventsCenter &events, connectionLinks links)
    : events_(events), links_(std::move(links))
{
    logger_instance(); // built first, so it outlives the central state
    publish_tunnel_tables();
}

void dataCenter::set_local_defs(localtionDefsBase *defs)
{
    defs_ = defs;
    if (defs)
        logger_instance().set_location(defs->get_log_dir().c_str(), defs->get_log_name().c_str());
}

void dataCenter::_draw_tun_mac()
{
    // Without random bytes the 0x08 filler stays, and the bit step below turns it into
    // 0a:08:08:08:08:08, still a usable unicast address.
    uint8_t mac[6];
    memset(mac, 0x08, sizeof mac);
    uint8_t drawn[6];
    if (random_bytes(drawn, sizeof drawn))
        memcpy(mac, drawn, sizeof mac);
    mac[0] = uint8_t((mac[0] & 0xFC) | 0x02); // unicast, locally administered
    std::lock_guard<std::mutex> g(own_mutex_);
    memcpy(own_.tun_mac, mac, sizeof mac);
}

void dataCenter::init()
{
    _draw_tun_mac();
    load();
    // Asked by name only, since get_current_account() would make the first saved account current
    // and hide that none was chosen.
    if (get_current_account_name().empty()) {
        // Directly, without an event: the application reads it as it finds it.
        std::lock_guard<std::mutex> g(state_mutex_);
        state_ = CS_WAIT_REGISTER;
    }
}

void dataCenter::clear_own_info()
{
    std::lock_guard<std::mutex> g(session_mutex_);
    session_.ticket.clear();
    session_.admin_token.clear();
    session_.own_device_name.clear();
    session_.own_domain.clear();
    session_.directory_suffix.clear();
}

// Each lock is taken and released in turn, so another thread can see a partly reset state. The
// tunnel hardware address and vnet_ are kept, as both outlast a connection.
void dataCenter::reset()
{
    clear_own_info();
    gateway_flow_.clear(1);
    peer_flow_.clear();
    gateway_speed_.clear();
    peer_speed_.clear();
    networks_.clear();
    devices_.clear();
    eroute_.clear();
    sas_.clear();
    domains_.clear();
    {
        std::lock_guard<std::mutex> g(own_mutex_);
        memset(own_.gateway_mac, 0, sizeof own_.gateway_mac);
        own_.public_address = ipAddress{};
        own_.public_port = 0;
    }
    // The map is emptied before the check, which derives the st switch from the map's size.
    clear_select_sn_map();
    check_select_sn_info_map_size();
    set_internet_exits(0);
    {
        std::lock_guard<std::mutex> g(endpoint_mutex_);
        endpoint_.port = 0;
    }
    connect_time_.store(0);
    {
        std::lock_guard<std::mutex> g(address_mutex_);
        upstream_dns_.clear();
    }
    {
        // A second hold of the session mutex: clear_own_info() released it above, and calling that
        // under this lock would deadlock.
        std::lock_guard<std::mutex> g(session_mutex_);
        session_.partner_feature = 0;
        session_.server_devid.clear();
        session_.userid.clear();
        session_.subnets.clear();
        session_.subnet_names.clear();
        session_.feature = 0;
    }
}

void dataCenter::get_algo_pair_by_level(uint32_t level, uint32_t &algo, uint32_t &hmac)
{
    switch (level) {
    case 1:
        algo = 10;
        hmac = 10;
        break;
    case 2:
        algo = 20;
        hmac = 20;
        break;
    // Level 0 and anything above 2 land here as well, so both outputs are set for every level.
    default:
        algo = 50;
        hmac = 30;
        break;
    }
}

void dataCenter::get_algo_pair(uint32_t &algo, uint32_t &hmac)
{
    get_algo_pair_by_level(get_algo_level(), algo, hmac);
}

void dataCenter::get_account_algo_pair(uint32_t &algo, uint32_t &hmac)
{
    get_algo_pair_by_level(get_account_algo_level(), algo, hmac);
}

// Answers from the cached address, else looks the virtual gateway up in the SA table with
// own_mutex_ released. A miss returns zeros and caches nothing, so the next call searches again.
void dataCenter::get_gateway_mac(uint8_t out[6])
{
    ipAddress vgw;
    {
        std::lock_guard<std::mutex> g(own_mutex_);
        if (!is_zero_mac(own_.gateway_mac)) {
            memcpy(out, own_.gateway_mac, 6);
            return;
        }
        vgw = own_.vgateway;
    }
    uint8_t found[6] = {};
    saRef sa;
    if (sas_.get_sa_by_vip(vgw, sa) && sa.get() != nullptr)
        memcpy(found, sa.get()->peer_mac, 6);
    // Runs after a hit or a miss, and only once the MAC is copied out of the SA.
    sa_ptr_release(sa);
    std::lock_guard<std::mutex> g(own_mutex_);
    // Checked again because another thread may have stored an address during the lookup; that one
    // is kept and returned.
    if (is_zero_mac(own_.gateway_mac))
        memcpy(own_.gateway_mac, found, 6);
    memcpy(out, own_.gateway_mac, 6);
}
