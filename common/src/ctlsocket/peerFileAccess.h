#pragma once
// Files named by a control-socket client are opened with that client's
// rights, not the daemon's: the socket is open to every local user, and the
// daemon runs as root.

#include <string>

#include "foundation/uniqueFd.h"

struct tubePeer;

// Opens `path` for reading as the peer may (its uid, gid and the groups of
// its user, the search rights of every folder on the way included), and
// keeps it only when it is a regular file. Never blocks on a FIFO or device.
// An unknown peer, or one whose identity the daemon cannot take, gets
// nothing.
uniqueFd open_regular_as_peer(const tubePeer &peer, const std::string &path);
