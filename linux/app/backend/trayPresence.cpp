#include "trayPresence.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "appConstants.h"

namespace app {

namespace {

// A descriptor of a regular file this user owns, never through a link: in a
// runtime folder others can write to (a misconfigured XDG_RUNTIME_DIR), a
// file planted by another user must not stand for this user's tray.
bool own_file(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

} // namespace

std::string trayIdentifier()
{
    return std::string(APP_RDNS_PREFIX) + ".OstrelTray";
}

std::string trayPresencePath()
{
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    std::string dir;
    if (runtime && *runtime) {
        dir = runtime;
    } else {
        const char *cache = getenv("XDG_CACHE_HOME");
        dir = cache && *cache ? std::string(cache) : userHome() + "/.cache";
    }
    return dir + "/" + trayIdentifier() + ".lock";
}

int holdTrayPresence()
{
    const std::string path = trayPresencePath();
    const std::string dir = path.substr(0, path.rfind('/'));
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    // The application's look holds the lock exclusively for a moment only.
    if (!own_file(fd) || flock(fd, LOCK_SH) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool trayPresent()
{
    const int fd = open(trayPresencePath().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool held = false;
    if (own_file(fd)) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            flock(fd, LOCK_UN);
        else
            held = errno == EWOULDBLOCK;
    }
    close(fd);
    return held;
}

} // namespace app
