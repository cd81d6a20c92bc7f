// create_file_as_user: a short-lived child takes the user's ids, creates the
// file and hands the descriptor back over a socket pair, so the kernel checks
// the user's own rights on every directory of the path.
#include "services/exportFileOpen.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Child side: only async-signal-safe calls between fork and _exit.
[[noreturn]] void child_create(int channel, const char *path, uid_t uid, gid_t gid)
{
    int error = 0;
    int fd = -1;
    // The order matters: groups and gid are changed while the process still has the right to do
    // so, and setuid comes last because it gives that right up.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        error = errno ? errno : EPERM;
    else {
        // O_EXCL makes an existing name, even a symbolic link, fail with EEXIST instead of being
        // opened.
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            error = errno;
    }
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    struct iovec iov;
    // The error number is the message body in both cases, 0 on success; the descriptor travels
    // beside it as control data only when the open succeeded.
    iov.iov_base = &error;
    iov.iov_len = sizeof error;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t sent = sendmsg(channel, &msg, MSG_NOSIGNAL);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which must not
    // run or be flushed twice.
    _exit(sent == static_cast<ssize_t>(sizeof error) ? 0 : 1);
}

} // namespace

int create_file_as_user(const std::string &path, uid_t uid, gid_t gid)
{
    // A NUL inside the path would cut it short at c_str() and name a different file.
    if (path.empty() || path.find('\0') != std::string::npos || uid == static_cast<uid_t>(-1) ||
        gid == static_cast<gid_t>(-1)) {
        errno = EINVAL;
        return -1;
    }
    int pair[2];
    // A datagram pair keeps message boundaries, so the error number arrives whole or not at all.
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    pid_t child = fork();
    if (child < 0) {
        // Saved because close may overwrite errno.
        int e = errno;
        close(pair[0]);
        close(pair[1]);
        errno = e;
        return -1;
    }
    if (child == 0) {
        close(pair[0]);
        child_create(pair[1], path.c_str(), uid, gid);
    }
    close(pair[1]);

    int error = EIO;
    int fd = -1;
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    struct iovec iov;
    iov.iov_base = &error;
    iov.iov_len = sizeof error;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // The close-on-exec flag does not travel with a passed descriptor, so it is set again on
        // receipt.
        n = recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof error)) {
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
                c->cmsg_len == CMSG_LEN(sizeof(int)))
                std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    } else {
        error = EIO;
    }
    close(pair[0]);
    int status = 0;
    // Reaps the child so that no zombie stays; the outcome is taken from the message, not from the
    // exit status.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (fd < 0) {
        // Set last, since close and waitpid may change errno. A missing directory thus reaches the
        // caller as -1 with ENOENT.
        errno = error ? error : EIO;
        return -1;
    }
    return fd;
}
