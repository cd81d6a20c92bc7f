#pragma once
// Who may drive the daemon through the control socket. The socket stays open
// to every local user (a user outside the operator group is told so in
// words, by a result code, instead of finding no socket); what each client
// may do is decided once, when it connects, from the credentials the kernel
// reports for it:
//   operator: root, and members of the operator group ("ostrel" unless the
//             service names another): every command;
//   anyone else: status and speed only, never a secret, never a change.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The group whose members drive the daemon, unless the service names another
// (OSTREL_OPERATOR_GROUP in its environment).
constexpr const char *UI_OPERATOR_GROUP = "ostrel";
constexpr const char *UI_OPERATOR_GROUP_ENV = "OSTREL_OPERATOR_GROUP";
// Client slots one non-root user may hold at once (of TUBE_CLIENT_SLOTS).
constexpr int TUBE_SLOTS_PER_USER = 2;

// Who is on the other end of a client connection, as the kernel reported it
// when the connection was accepted, and what it may do.
struct tubePeer {
    int32_t pid = 0;
    uint32_t uid = UINT32_MAX;
    uint32_t gid = UINT32_MAX;
    bool is_operator = false;
};

// Which clients a command answers.
enum uiAccess : uint8_t {
    UI_ACCESS_OPERATOR, // root and the operator group
    UI_ACCESS_ANYONE,   // every local user: reads nothing secret, changes nothing
};

// The peer of an accepted connection `fd`, with its rights decided: root, a
// primary or supplementary group (as the kernel gave them to the connecting
// process, or as the group database lists them for its user) that is the
// operator group `group`. A group that does not exist makes only root an
// operator.
tubePeer ui_accept_peer(int fd, const std::string &group);

// The daemon's own process as a peer (requests handed to the server from
// within the process, not through the socket): an operator, but of no known
// user, so that a file it names is opened as no one.
tubePeer ui_process_peer();

// The peer's groups as the group database lists them for its user, its own
// gid first; only that gid when its user is unknown.
std::vector<gid_t> ui_peer_groups(const tubePeer &peer);
