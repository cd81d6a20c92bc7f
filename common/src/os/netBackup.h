#pragma once
// The network backup file: what the machine's network looked like before the
// daemon changed it, written as one line of JSON.
#include <string>

struct netBackupRecord {
    std::string localip;         // "localip"
    std::string router;          // "Router": the real default gateway
    std::string vgateway;        // "VGateway": the virtual gateway
    std::string backupdns;       // "backupdns": DNS list to put back
    bool dns_exist = false;      // "dnsExist": the resolver had servers of its own
    std::string primary_service; // "PrimaryService": interface of the default route
    // The default route's origin (rtm_protocol) and metric, so that a start
    // after a crash puts it back as it was; "RouterProto" and "RouterMetric",
    // written only when known (0: unknown, the route comes back as static).
    uint32_t router_proto = 0;
    uint32_t router_metric = 0;
};

// One line, no blanks outside the strings.
std::string netbackup_compose(const netBackupRecord &record);

// Reads a backup text; members of the wrong type are left at their defaults.
// False when the text is not a JSON object.
bool netbackup_parse(const std::string &text, netBackupRecord &record);

// The first word of a file's text (up to the first white space, at most
// 2047 characters), as the restore reads it.
std::string netbackup_first_word(const std::string &text);
