#include "control/pidFile.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/uniqueFd.h"

namespace {

constexpr int PID_OPEN_TRIES = 4;
constexpr size_t PID_TEXT_MAX = 64;

// The PID file, open and locked (flock) for the daemon's life.
uniqueFd pid_lock;

long read_pid_fd(int fd)
{
    char buf[PID_TEXT_MAX];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    return n > 0 ? read_pid_text(buf, size_t(n)) : 0;
}

bool same_file(int fd, const char *path)
{
    struct stat held {
    }, named{};
    return fstat(fd, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// A file we made: regular, ours, readable by nobody else. (Another user
// cannot even open it, so cannot hold a lock on it.)
bool is_own_file(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

void clear_nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

// Opens what stands at `path` when it is a file of ours; -1 otherwise.
// `foreign` is set when something else is there (a link, a FIFO, another
// user's file, a folder...), and `seen` then tells which entry it was.
int open_own(const char *path, bool &foreign, struct stat &seen)
{
    foreign = false;
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        foreign = errno != ENOENT && lstat(path, &seen) == 0;
        return -1;
    }
    if (fstat(fd, &seen) != 0 || !is_own_file(seen)) {
        close(fd);
        foreign = true;
        return -1;
    }
    clear_nonblock(fd);
    return fd;
}

// Removes the entry at `path` when it is still the one seen.
bool remove_seen(const char *path, const struct stat &seen)
{
    struct stat now {};
    if (lstat(path, &now) != 0)
        return errno == ENOENT;
    if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino)
        return true; // replaced meanwhile: looked at again
    return unlink(path) == 0 || errno == ENOENT;
}

bool locked_by_other(int fd)
{
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

void refuse(long pid)
{
    printf("You cannot run multiple %s instances : process exists pid %d \n", SERVICE_WORD,
           pid > 0 && pid <= INT32_MAX ? int(pid) : 0);
}

} // namespace

long read_pid_text(const char *text, size_t length)
{
    if (!text)
        return 0;
    char buf[PID_TEXT_MAX + 1];
    size_t n = length < PID_TEXT_MAX ? length : PID_TEXT_MAX;
    for (size_t i = 0; i < n; ++i)
        buf[i] = text[i];
    buf[n] = '\0';
    char *end = nullptr;
    errno = 0;
    long pid = strtol(buf, &end, 10);
    if (end == buf || errno != 0 || pid <= 0 || pid > INT32_MAX)
        return 0;
    return pid;
}

int pid_file_descriptor()
{
    return pid_lock.get();
}

int pid_file_live_process(const char *path)
{
    bool foreign = false;
    struct stat seen {};
    int fd = open_own(path, foreign, seen);
    if (fd < 0)
        return 0;
    int result = 0;
    if (!(pid_lock && same_file(pid_lock.get(), path)) && locked_by_other(fd)) {
        long pid = read_pid_fd(fd);
        result = pid > 0 ? int(pid) : -1;
    }
    close(fd);
    return result;
}

bool check_pid_file(const char *path)
{
    // Our own lock on this very file (a second check by the same process).
    if (pid_lock && same_file(pid_lock.get(), path))
        pid_lock.reset();
    int fd = -1;
    for (int attempt = 0; attempt < PID_OPEN_TRIES && fd < 0; ++attempt) {
        bool foreign = false;
        struct stat seen {};
        fd = open_own(path, foreign, seen);
        if (fd >= 0) {
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                // Held: another instance runs (it may not have written its id yet).
                refuse(read_pid_fd(fd));
                close(fd);
                return false;
            }
            // No longer under the name (a daemon that stops removes it before
            // it drops the lock): looked at again.
            if (!same_file(fd, path)) {
                close(fd);
                fd = -1;
                continue;
            }
            if (seen.st_nlink == 1)
                break;
            // A second name for our file, made since: ours is made new.
            close(fd);
            fd = -1;
            foreign = true;
        }
        // Root may remove anyone's entry from the sticky folder; nothing put
        // there is ever followed, written or waited on.
        if (foreign && !remove_seen(path, seen))
            break;
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue; // made by someone else in between: looked at again
            break;
        }
        clear_nonblock(fd);
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !same_file(fd, path)) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        printf("Could not open PID file %s\n", path);
        return false;
    }
    fchmod(fd, 0600);
    char text[32];
    int len = snprintf(text, sizeof text, "%d\n", int(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, size_t(len), 0) != len) {
        printf("Failed to write process id into PID file.\n");
        close(fd);
        return false;
    }
    // Kept open (and locked) until the daemon ends; a lock on another file
    // held before is dropped.
    pid_lock.reset(fd);
    return true;
}

void release_pid_file(const char *path)
{
    if (!pid_lock)
        return;
    if (same_file(pid_lock.get(), path))
        unlink(path);
    pid_lock.reset();
}
