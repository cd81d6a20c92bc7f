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
#include <ctime>
#include <mutex>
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

// The operator group as the daemon knows it: looked up by name when the
// daemon starts and again when the group file changed. Whether it changed is
// one stat() per connection (a group added a moment ago counts for the next
// connect); the group database is read only when it did.
constexpr const char *UI_GROUP_FILE = "/etc/group";
class uiOperatorGroup {
public:
    void set_name(const std::string &name)
    {
        name_ = name;
        checked_ = false;
    }
    const std::string &name() const { return name_; }
    // Looks the name up now; false when no such group exists.
    bool resolve();
    // Looks it up again when the group file changed since the last look;
    // true when the answer changed.
    bool refresh();
    bool exists() const { return exists_; }
    gid_t gid() const { return gid_; }

private:
    struct fileStamp {
        dev_t dev;
        ino_t ino;
        time_t sec;
        long nsec;
        off_t size;
        bool operator==(const fileStamp &) const = default;
    };
    std::string name_ = UI_OPERATOR_GROUP;
    bool exists_ = false;
    gid_t gid_ = 0;
    bool checked_ = false;
    fileStamp stamp_{};
};

// The credentials the kernel recorded for the peer of connection `fd` (its
// rights not yet decided); false when it gave none.
bool ui_peer_credentials(int fd, tubePeer &peer);
// Decides the rights of the peer of `fd`: root, or a process whose own or
// supplementary groups, as the kernel holds them, include the operator
// group. A group that does not exist makes only root an operator. The rights
// go with the connection: a process handed the descriptor (SCM_RIGHTS)
// drives the daemon with the rights of the one that connected, until the
// connection closes.
void ui_decide_operator(int fd, tubePeer &peer, const uiOperatorGroup &operators);

// The daemon's own process as a peer (requests handed to the server from
// within the process, not through the socket): an operator, but of no known
// user, so that a file it names is opened as no one.
tubePeer ui_process_peer();

// The peer's groups as the group database lists them for its user, its own
// gid first; only that gid when its user is unknown.
std::vector<gid_t> ui_peer_groups(const tubePeer &peer);

// What a client outside the operator group did that the log tells of: each
// kind once a user, however often it asks or connects, so that no local
// user can fill the log.
enum uiOutsiderKind : uint8_t {
    UI_OUTSIDER_NOT_JSON,     // a request that is not a JSON object
    UI_OUTSIDER_CMD_TYPE,     // "cmd" of a type that is no number
    UI_OUTSIDER_UNKNOWN,      // a number without a command
    UI_OUTSIDER_REFUSED,      // an operator's command
    UI_OUTSIDER_MEMBER_TYPE,  // a member of the wrong type in a command it may run
    UI_OUTSIDER_ASKED,        // a command it may run (the request and reply lines)
    UI_OUTSIDER_CONNECTED,    // a connection made
    UI_OUTSIDER_DISCONNECTED, // a connection ended
    UI_OUTSIDER_KINDS
};

// Which (user, kind) pairs were logged: the most recent UI_ONCE_USERS users
// are remembered (a user forgotten may get one line more of a kind).
constexpr size_t UI_ONCE_USERS = 32;
class uiOnceLog {
public:
    // True the first time for this user and kind (the caller logs then).
    bool first(uint32_t uid, uiOutsiderKind kind);

private:
    std::mutex lock_;
    struct entry {
        uint32_t uid = UINT32_MAX;
        uint32_t kinds = 0; // a bit a kind
    } users_[UI_ONCE_USERS];
    size_t next_ = 0;
};
