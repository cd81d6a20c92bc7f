#pragma once
// The records the central state keeps and the control socket reports: the
// connection state and disconnect reasons, the saved accounts, the device
// log-on's session, the tunnel's own addressing and gateway, the account's
// networks and the update bookkeeping. Plain values; the central state
// guards each with the lock its comment names.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "FJson.h"
#include "foundation/ipAddress.h"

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
