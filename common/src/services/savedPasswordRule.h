#pragma once
// Where an account's password may be sent, and which log-on may write the
// machine's stored servers (the profile's control server and the AS list,
// which every later log-on tries first).
//
// The stored servers are the machine's own AS: they are written only by a
// log-on that authenticated at a built-in AS name, or at the control server
// or an AS-list address already stored; whose password a log-on carried, or
// which account it was, never lets it write them. A log-on's password (saved
// or typed) goes to the stored servers only when the log-on's host is the
// machine's AS too; else to that host alone. A saved password goes only to
// the host it last authenticated to (kept in the account's record).

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ipAddress.h"

struct userRecord;

// One of the daemon's own AS names (no client chose it).
bool as_host_is_builtin(const std::string &host);
// The same host: names without regard to case, addresses by value.
bool same_as_host(const std::string &a, const std::string &b);

// The control server of the profile (port in network order; 0: none).
struct controlServer {
    ipAddress v4{}, v6{};
    uint16_t port = 0;
};

// An address and port (network order) of the AS list.
struct asServerAddress {
    ipAddress address{};
    uint16_t port = 0;
};

// What the machine has stored of its own AS.
struct storedServers {
    controlServer control;
    std::vector<asServerAddress> list;
};

// Whether the saved password of `record` may go to `host`: the host it last
// authenticated to; for a record of an older profile that names none, a
// built-in AS name or the control server's address.
bool saved_password_may_go_to(const userRecord &record, const std::string &host, const controlServer &server);

// Whether a log-on at `host` (a name or an address) is a log-on at the
// machine's own AS: a built-in name, or the address of the control server
// or of an AS-list record. Only then are the stored servers among the
// places its password is sent to.
bool logon_may_use_stored_servers(const std::string &host, const storedServers &stored);

// Whether a log-on that authenticated at `address`:`port`, reached through
// the name `host` (or `host` is the address as text), may write the stored
// servers: a built-in name, or the control server or an AS-list record
// itself.
bool logon_may_name_stored_servers(const std::string &host, const ipAddress &address, uint16_t port,
                                   const storedServers &stored);
