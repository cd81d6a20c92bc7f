/*
 * Starts a program with posix_spawn, blocks until it ends and turns its wait status into one int.
 * The child's descriptors and signal state are described up front in two objects, which are
 * destroyed once the spawn call returns, whether it worked or not.
 */
#include "os/spawnCommand.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

int spawn_command(const char *path, const char *const argv[])
{
    if (path == nullptr || path[0] != '/' || argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    // 0 from /dev/null, 1 and 2 to it; nothing above 2 goes along.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The child performs these actions in the order added: 1 must already be /dev/null when it is
    // copied to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Signals the daemon ignores (SIGPIPE, SIGHUP) are the helper's to handle
    // as usual, and none is blocked for it.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without these flags the two signal sets above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    char *const env[] = {const_cast<char *>(SPAWN_ENVIRONMENT_PATH), nullptr};
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, so it is kept in rc past the
    // two destroy calls.
    int rc = posix_spawn(&pid, path, &actions, &attr, const_cast<char *const *>(argv), env);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    int status = 0;
    // A signal caught by the daemon may interrupt the wait; going on waiting reaps the child and
    // gets its status.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A child ended by SIGKILL (9) gives 137, the same as a plain exit with status 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}
