#pragma once
// The records the central state keeps and the control socket reports: the
// connection state and disconnect reasons (foundation/connectionState.h,
// where the tunnel also records its reason), the saved accounts, the device
// log-on's session, the tunnel's own addressing and gateway, the account's
// networks and the update bookkeeping. Plain values; the central state
// guards each with the lock its comment names.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "FJson.h"
#include "foundation/connectionState.h"
#include "foundation/ipAddress.h"

// One saved account.
struct userRecord {
    std::string devid;
    std::string network;
    std::string account;
    std::string password;
    bool hash_pass = false;
    std::string last_snid;
    bool dlt = true;
    bool st = true;
    bool dlt_only = false;
    uint32_t algo_level = 2;
    std::string devname;
    uint32_t vip_feature = 0;
    // The AS host (a name, or an address) the saved password last
    // authenticated to; empty in records of older profiles.
    std::string as_host;
};

// What the device log-on hands over (read and written whole, session_mutex).
struct sessionInfo {
    std::string userid;
    std::string ticket;
    std::string admin_token; // derived from the ticket
    std::string disco_token;
    std::string own_device_name;  // "devdomain"
    std::string own_domain;       // own full domain name
    std::string directory_suffix; // of the current network
    std::string server_devid;     // cached by the information reply
    uint8_t smartnode = 0;
    uint32_t feature = 0;
    uint32_t partner_feature = 0;
    std::vector<std::pair<ipAddress, ipAddress>> subnets; // (network, mask)
    std::vector<std::string> subnet_names;
    FJson api_gw_info;
};

// The own addresses of the tunnel (read and written whole, own_mutex).
struct ownAddressing {
    ipAddress vip{};      // from the gateway configuration
    ipAddress mask{};     // from the gateway configuration
    ipAddress vgateway{}; // the virtual gateway
    uint8_t tun_mac[6] = {};
    uint8_t gateway_mac[6] = {}; // learnt, all zero until then
    uint16_t local_port = 0;     // own local UDP port, network byte order
    ipAddress public_address{};  // as the AS sees it
    uint16_t public_port = 0;    // network byte order
};

// The gateway of the tunnel (read and written whole, endpoint_mutex).
struct gatewayEndpoint {
    ipAddress address{};
    uint16_t port = 0; // network byte order
    uint32_t tuntimeout = 60;
};

// One network of the account, as the AS lists it.
struct networkInfo {
    std::string userid;
    std::string id; // the key
    std::string name;
    std::string owner;
    bool ad = false;       // the network has a directory domain
    std::string ad_suffix; // the directory suffix
};
using networkRecord = networkInfo;

// Update bookkeeping (update_mutex).
struct updateInfo {
    std::string new_version;
    std::string weburl;
    std::string ignore_ver;
};
