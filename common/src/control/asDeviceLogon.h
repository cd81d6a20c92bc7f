#pragma once
// The device log-on (AS command 3) as plain data: the request object and its
// text with the members in the order the AS expects, and the reply read into
// a struct with every member's JSON type checked. The log-on sequence feeds
// these from the central state and applies the reply to it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FJson.h"
#include "foundation/ipAddress.h"

struct deviceLogonRequest {
    std::string machine_id;
    std::string osver;
    std::string name;
    bool x64 = true;
    uint32_t sgeo = 0;
    std::string devid;
    uint32_t device_class = 0;
    uint32_t aux_auth_mode = 0;
    std::string aux_auth_value; // sent only when the mode is not 0
    std::string lang = "en";
    std::string version;
    std::string network_id; // sent only when not empty
};

// The request as an object (handed to the OS hook, which may add members).
FJson device_logon_object(const deviceLogonRequest &request);
// Compact text: the request's members in their fixed order ("machineId",
// "osver", "name", "X64", "sgeo", "devid", "deviceClass", "auxAuthMode",
// "auxAuthValue", "lang", "version", "networkid"), then any other member.
std::string device_logon_text(const FJson &object);

struct deviceSubnet {
    ipAddress net{};
    ipAddress mask{};
};

struct deviceLogonReply {
    std::string devid;
    std::string name;
    std::string userid;
    std::string ticket;
    std::string ticket_md5; // 32 lower-case hex digits; empty with the ticket
    std::string devdomain;
    uint32_t partner_feature = 0xFFFFFFFFu; // all ones when absent
    bool smartnode = false;
    FJson api_gw_info;       // {"domain": AS host} when absent or null
    bool has_subnet = false; // "subnet" was an array: replace the list
    std::vector<deviceSubnet> subnets;
    uint32_t feature = 0;
    uint32_t vip = 0;
    uint32_t nation = 0;
    bool sgeo_update = false;
    std::string gw_ip;        // resolved by the caller
    uint16_t gw_port = 0;     // network byte order
    uint32_t tuntimeout = 60; // seconds; 0 or absent gives 60
    bool has_lc_info = false;
    FJson lc_info;
};

// 0, or 5 (LR_BAD_REPLY) when the text is no JSON object or a member has a
// wrong type; both logged. as_host fills the default "api_gw_info".
int parse_device_logon_reply(const char *text, size_t length, const std::string &as_host,
                             deviceLogonReply &out);
