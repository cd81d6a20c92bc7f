#pragma once
// Where an account's saved password may be sent, and which log-on may name
// the profile's control server (the AS every later log-on tries first). A
// saved password goes only to the AS host it last authenticated to (kept in
// the account's record); a log-on to a host a client chose, with a password
// the client gave, proves nothing about the machine's own AS and never
// replaces the control server.

#include <cstdint>
#include <string>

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

// Whether the saved password of `record` may go to `host`: the host it last
// authenticated to; for a record of an older profile that names none, a
// built-in AS name or the control server's address.
bool saved_password_may_go_to(const userRecord &record, const std::string &host, const controlServer &server);

// Whether a log-on that authenticated at `host` with `password` may become
// the control server: the account's saved password did it (before this
// log-on saved anything), or the host is the one the account's saved
// password proved before, or a built-in AS name. `record` is null for an
// account without a record.
bool logon_may_name_control_server(const userRecord *record, const std::string &password,
                                   const std::string &host);
