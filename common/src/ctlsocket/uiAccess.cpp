/*
 * Establishes who is at the other end of a control socket and whether that peer is an operator.
 * ui_peer_credentials() must fill in the uid and gid before ui_decide_operator() compares them
 * with the group that uiOperatorGroup last looked up. ui_peer_groups() asks the user database
 * instead of the socket. uiOnceLog separately remembers, in a fixed table, which kinds each uid
 * has already raised.
 */
#include "ctlsocket/uiAccess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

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
        // On ERANGE the kernel has put the size it needs, in bytes, into length: 100 groups give
        // 400, so the second try has room for 101.
        groups.resize(length / sizeof(gid_t) + 1);
    }
    return {};
}

} // namespace

bool uiOperatorGroup::resolve()
{
    // Cleared first, so a failed lookup forgets the earlier group. A gid of 0 then means nothing:
    // exists() has to be asked before gid().
    gid_ = 0;
    exists_ = false;
    if (name_.empty())
        return false;
    group entry;
    group *found = nullptr;
    std::vector<char> buffer(16384);
    if (getgrnam_r(name_.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        gid_ = found->gr_gid;
        exists_ = true;
    }
    return exists_;
}

bool uiOperatorGroup::refresh()
{
    struct stat st {};
    const bool seen = stat(UI_GROUP_FILE, &st) == 0;
    // A file that cannot be read gets an all-zero stamp, so its disappearance counts as one change
    // and not as a new one at each call.
    const fileStamp stamp{seen ? st.st_dev : 0, seen ? st.st_ino : 0, seen ? st.st_mtim.tv_sec : 0,
                          seen ? st.st_mtim.tv_nsec : 0, seen ? st.st_size : 0};
    if (checked_ && stamp == stamp_)
        return false;
    checked_ = true;
    stamp_ = stamp;
    const bool before = exists_;
    const gid_t gid_before = gid_;
    resolve();
    // A touched file alone is not reported, only a different lookup result.
    return exists_ != before || gid_ != gid_before;
}

std::vector<gid_t> ui_peer_groups(const tubePeer &peer)
{
    // The fallback when the user has no entry or the list cannot be had: the peer's own gid alone.
    std::vector<gid_t> groups{static_cast<gid_t>(peer.gid)};
    passwd entry;
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(static_cast<uid_t>(peer.uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return groups;
    int count = 64;
    std::vector<gid_t> list(static_cast<size_t>(count));
    if (getgrouplist(found->pw_name, static_cast<gid_t>(peer.gid), list.data(), &count) < 0) {
        // A list too short makes getgrouplist store the needed count, which sizes the second call.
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

bool ui_peer_credentials(int fd, tubePeer &peer)
{
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return false; // unknown: no rights beyond anyone's
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    return true;
}

void ui_decide_operator(int fd, tubePeer &peer, const uiOperatorGroup &operators)
{
    peer.is_operator = false;
    if (peer.uid == 0) {
        peer.is_operator = true;
    } else if (peer.uid != UINT32_MAX && operators.exists()) {
        // The groups the process runs with, as the kernel holds them: the
        // same the kernel checks a file's group against. A user added to the
        // group has it from its next log-in (or `newgrp`); a process that
        // dropped it is no operator.
        if (static_cast<gid_t>(peer.gid) == operators.gid()) {
            // The supplementary groups need not include the primary gid, so it is compared
            // separately.
            peer.is_operator = true;
        } else {
            const std::vector<gid_t> held = kernel_groups(fd);
            peer.is_operator = std::find(held.begin(), held.end(), operators.gid()) != held.end();
        }
    }
}

bool uiOnceLog::first(uint32_t uid, uiOutsiderKind kind)
{
    std::lock_guard<std::mutex> g(lock_);
    const uint32_t bit = 1u << kind;
    // A kinds of 0 marks an entry not used yet, whatever its uid holds.
    for (entry &e : users_)
        if (e.uid == uid && e.kinds != 0) {
            const bool fresh = (e.kinds & bit) == 0;
            e.kinds |= bit;
            return fresh;
        }
    // Entries are reused in turn, so a uid pushed out of the table counts as first again.
    entry &e = users_[next_++ % UI_ONCE_USERS];
    e.uid = uid;
    e.kinds = bit;
    return true;
}
