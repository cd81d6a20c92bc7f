#include "services/uiAccess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The operator group's id; false when the group does not exist.
bool group_id(const std::string &name, gid_t &gid)
{
    if (name.empty())
        return false;
    group entry;
    group *found = nullptr;
    std::vector<char> buffer(16384);
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    gid = found->gr_gid;
    return true;
}

// The supplementary groups the connecting process held (SO_PEERGROUPS).
std::vector<gid_t> kernel_groups(int fd)
{
    std::vector<gid_t> groups(64);
    for (int tries = 0; tries < 2; ++tries) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE)
            break;
        groups.resize(length / sizeof(gid_t) + 1);
    }
    return {};
}

} // namespace

std::vector<gid_t> ui_peer_groups(const tubePeer &peer)
{
    std::vector<gid_t> groups{static_cast<gid_t>(peer.gid)};
    passwd entry;
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(static_cast<uid_t>(peer.uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return groups;
    int count = 64;
    std::vector<gid_t> list(static_cast<size_t>(count));
    if (getgrouplist(found->pw_name, static_cast<gid_t>(peer.gid), list.data(), &count) < 0) {
        list.resize(static_cast<size_t>(count));
        if (getgrouplist(found->pw_name, static_cast<gid_t>(peer.gid), list.data(), &count) < 0)
            return groups;
    }
    list.resize(static_cast<size_t>(count));
    return list;
}

tubePeer ui_process_peer()
{
    tubePeer peer;
    peer.pid = static_cast<int32_t>(getpid());
    peer.is_operator = true;
    return peer;
}

tubePeer ui_accept_peer(int fd, const std::string &group)
{
    tubePeer peer;
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return peer; // unknown: no rights beyond anyone's
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    gid_t operators = 0;
    if (cred.uid == 0) {
        peer.is_operator = true;
    } else if (group_id(group, operators)) {
        // Either record counts: the groups the process runs with (a member
        // added since the user logged in has them after `newgrp`, a process
        // given the group by its parent has them anyway) and the database's.
        std::vector<gid_t> held = kernel_groups(fd);
        std::vector<gid_t> listed = ui_peer_groups(peer);
        held.insert(held.end(), listed.begin(), listed.end());
        peer.is_operator = std::find(held.begin(), held.end(), operators) != held.end();
    }
    return peer;
}
