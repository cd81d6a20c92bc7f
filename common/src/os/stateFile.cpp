/*
 * Replaces and reads whole files, and checks the folder they live in. Writing goes through a
 * temporary file that is filled, synced, closed and only then renamed over the target; reading and
 * writing both open through open_regular, which refuses whatever is not a regular file. Failures
 * come back as errno values or false, and only the retrying write logs them.
 */
#include "os/stateFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "foundation/logger.h"
#include "foundation/uniqueFd.h"

namespace stateFile {

namespace {

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
std::string directory_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

constexpr auto WRITE_RETRY_DELAY = std::chrono::milliseconds(200);

} // namespace

int write_atomic_retry(const std::string& path, std::string_view text, const char* what)
{
    int err = write_atomic(path, text);
    if (err == 0)
        return 0;
    OLOG(LL_E, LM_OS, "write %s file error: %d, try again", what, err);
    // The calling thread sleeps here. The second attempt starts afresh, since write_atomic makes a
    // new temporary file each time.
    std::this_thread::sleep_for(WRITE_RETRY_DELAY);
    err = write_atomic(path, text);
    if (err != 0)
        OLOG(LL_E, LM_OS, "write %s file error: %d", what, err);
    return err;
}

int write_atomic(const std::string& path, std::string_view text, unsigned mode)
{
    // The name lies in the target's folder because rename cannot cross file systems; the process
    // id keeps two processes apart.
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int err = 0;
    {
        // Whatever a crash left under the temporary name goes; the file is
        // then made new, so nothing placed there is written through.
        ::unlink(tmp.c_str());
        uniqueFd f{open_regular(tmp, O_WRONLY | O_CREAT | O_EXCL, mode)};
        if (!f)
            return errno;
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(f.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // A write that takes nothing counts as EIO, or the loop would never end; a short write
            // just continues from `done`.
            if (n <= 0) {
                err = n < 0 ? errno : EIO;
                break;
            }
            done += size_t(n);
        }
        // The data must reach the disk before the rename, or a crash could leave the new name on
        // incomplete contents.
        if (err == 0 && ::fsync(f.get()) != 0)
            err = errno;
        // Closing can still report a write error; an earlier error takes precedence.
        if (f.reset() != 0 && err == 0)
            err = errno;
    }
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return err;
    }
    // Make the rename itself durable.
    uniqueFd dir{::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // A failure here is not returned: the target is already replaced, while an error code promises
    // it is untouched.
    if (dir)
        ::fsync(dir.get());
    return 0;
}

bool read_all(const std::string& path, std::string& out, size_t limit)
{
    out.clear();
    uniqueFd f{open_regular(path, O_RDONLY)};
    if (!f)
        return false;
    char buf[4096];
    // A longer file is cut at `limit` and still gives true: with 5000, the reads ask for 4096 and
    // then 904 bytes.
    while (out.size() < limit) {
        size_t want = std::min(sizeof buf, limit - out.size());
        ssize_t n = ::read(f.get(), buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        out.append(buf, size_t(n));
    }
    return true;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int open_regular(const std::string& path, int flags, unsigned mode)
{
    uniqueFd fd{::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode)};
    if (!fd)
        return -1;
    struct stat st {};
    // The check is made on the open descriptor, so it concerns the very file the caller gets, even
    // if the path changes meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd.release();
}

int ensure_directory(const std::string& path, unsigned mode)
{
    bool made = ::mkdir(path.c_str(), mode) == 0;
    if (!made && errno != EEXIST)
        return errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno;
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    // The lstat above tells the error codes apart; owner and mode are then handled on a
    // descriptor, so both concern the same folder.
    uniqueFd dir{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!dir)
        return errno;
    if (::fstat(dir.get(), &st) != 0)
        return errno;
    if (st.st_uid != ::geteuid())
        return EPERM;
    // Under umask 022 a `mode` of 0770 is created as 0750, and this restores it. A folder that
    // already existed keeps its mode.
    if (made)
        ::fchmod(dir.get(), mode); // whatever the process's umask
    return 0;
}

} // namespace stateFile
