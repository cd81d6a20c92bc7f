#include "ctlsocket/peerFileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "ctlsocket/uiAccess.h"
#include "foundation/logger.h"

namespace {

constexpr int OPEN_FLAGS = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The file-system identity of the calling thread only. The raw system calls
// matter: the C library's wrappers of setgroups change every thread of the
// process, while the kernel keeps these credentials per thread.
long thread_setgroups(const std::vector<gid_t> &groups)
{
    return syscall(SYS_setgroups, groups.size(), groups.data());
}
uid_t thread_setfsuid(uid_t uid)
{
    return static_cast<uid_t>(syscall(SYS_setfsuid, uid));
}
gid_t thread_setfsgid(gid_t gid)
{
    return static_cast<gid_t>(syscall(SYS_setfsgid, gid));
}

int open_as(const tubePeer &peer, const std::string &path)
{
    int own_count = getgroups(0, nullptr);
    std::vector<gid_t> own(static_cast<size_t>(own_count > 0 ? own_count : 0));
    if (own_count > 0 && getgroups(own_count, own.data()) != own_count)
        return -1;
    if (thread_setgroups(ui_peer_groups(peer)) != 0)
        return -1;
    thread_setfsgid(static_cast<gid_t>(peer.gid));
    thread_setfsuid(static_cast<uid_t>(peer.uid));
    int fd = -1;
    // A change that did not take leaves the daemon's rights: open nothing.
    if (thread_setfsuid(static_cast<uid_t>(-1)) == static_cast<uid_t>(peer.uid) &&
        thread_setfsgid(static_cast<gid_t>(-1)) == static_cast<gid_t>(peer.gid))
        fd = ::open(path.c_str(), OPEN_FLAGS);
    thread_setfsuid(geteuid());
    thread_setfsgid(getegid());
    if (thread_setgroups(own) != 0)
        OLOG(LL_E, LM_UI, "restore of the request thread's groups failed");
    return fd;
}

} // namespace

uniqueFd open_regular_as_peer(const tubePeer &peer, const std::string &path)
{
    if (peer.uid == UINT32_MAX || peer.gid == UINT32_MAX || path.empty())
        return uniqueFd();
    uniqueFd fd;
    if (peer.uid == geteuid())
        fd.reset(::open(path.c_str(), OPEN_FLAGS));
    else if (geteuid() == 0)
        fd.reset(open_as(peer, path));
    struct stat st;
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        fd.reset();
    return fd;
}
