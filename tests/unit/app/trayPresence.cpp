// Whether this user's tray runs, as the application asks before starting
// one: only a tray of this user holding its presence lock counts; another
// user's lock, planted where both can write, or a link to a file this user
// holds locked, does not.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "backend/trayPresence.h"

using namespace app;

namespace {

constexpr uid_t OTHER_UID = 65534;

struct folder {
    std::string path;
    explicit folder(mode_t mode)
    {
        char tmpl[] = "/tmp/tray-presence-XXXXXX";
        path = mkdtemp(tmpl);
        chmod(path.c_str(), mode);
    }
    ~folder()
    {
        std::string cmd = "rm -rf '" + path + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
};

// Another user, in a process of its own: runs STEP (which plants what it
// plants in a folder it can write to) and stays until the returned pipe
// closes. The pid, or -1 when the step failed.
template <typename Step>
pid_t as_other_user(Step step, int *release)
{
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(hold[1]);
        if (setgid(OTHER_UID) != 0 || setuid(OTHER_UID) != 0 || !step())
            _exit(1);
        char c = 1;
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        (void)!read(hold[0], &c, 1); // until the parent closes its end
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char c = 0;
    const bool done = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    *release = hold[1];
    return done ? pid : -1;
}

void end_other(pid_t pid, int release)
{
    close(release);
    int status = 0;
    waitpid(pid, &status, 0);
}

} // namespace

TEST(TrayPresence, ThisUsersTrayAlone)
{
    folder mine(0700);
    setenv("XDG_RUNTIME_DIR", mine.path.c_str(), 1);
    const std::string file = trayPresencePath();
    EXPECT_EQ(file, mine.path + "/example.ostrel.OstrelTray.lock");

    EXPECT_FALSE(trayPresent()) << "no file";
    const int tray = holdTrayPresence();
    ASSERT_GE(tray, 0);
    EXPECT_TRUE(trayPresent()) << "this user's tray holds it";
    EXPECT_TRUE(trayPresent()) << "asking leaves it held";
    const int second = holdTrayPresence();
    EXPECT_GE(second, 0) << "a second tray shares it";
    close(tray);
    EXPECT_TRUE(trayPresent()) << "one of two trays still runs";
    close(second);
    EXPECT_FALSE(trayPresent()) << "the file left behind, nobody holding it";

    // The tray's descriptor is not handed to the programs it starts (the
    // application from its menu would otherwise pass for a tray).
    const int again = holdTrayPresence();
    ASSERT_GE(again, 0);
    EXPECT_NE(fcntl(again, F_GETFD) & FD_CLOEXEC, 0);
    close(again);

    // No runtime folder: the cache folder, made where missing.
    unsetenv("XDG_RUNTIME_DIR");
    setenv("XDG_CACHE_HOME", (mine.path + "/cache").c_str(), 1);
    EXPECT_EQ(trayPresencePath(), mine.path + "/cache/example.ostrel.OstrelTray.lock");
    const int cached = holdTrayPresence();
    EXPECT_GE(cached, 0);
    EXPECT_TRUE(trayPresent());
    close(cached);
    unsetenv("XDG_CACHE_HOME");
}

TEST(TrayPresence, OtherUsersLockIsNotThisUsersTray)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a second user";
    // A runtime folder both users can write to (misconfigured, as a shared
    // temporary folder without the sticky bit).
    folder shared(0777);
    setenv("XDG_RUNTIME_DIR", shared.path.c_str(), 1);
    const std::string file = trayPresencePath();

    // Another user's tray, or any program of theirs, holding the file.
    int release = -1;
    pid_t other = as_other_user(
        [&] {
            const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0644);
            return fd >= 0 && flock(fd, LOCK_SH) == 0;
        },
        &release);
    ASSERT_GT(other, 0) << "the other user's process did not take its lock";
    EXPECT_FALSE(trayPresent()) << "another user's file, locked";
    EXPECT_EQ(holdTrayPresence(), -1) << "this user's tray cannot take another user's file as its own";
    end_other(other, release);

    // The next move: the other user plants a link there, to a file this
    // user's own program holds locked.
    folder mine(0711);
    const std::string own = mine.path + "/held";
    const int held = open(own.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_SH), 0);
    unlink(file.c_str());
    other = as_other_user([&] { return symlink(own.c_str(), file.c_str()) == 0; }, &release);
    ASSERT_GT(other, 0) << "the other user could not plant its link";
    EXPECT_FALSE(trayPresent()) << "a link to a file this user holds locked";
    EXPECT_EQ(holdTrayPresence(), -1) << "nor is the link followed by the tray";
    end_other(other, release);
    close(held);

    // Beside it, this user's own tray in its own runtime folder is seen.
    folder runtime(0700);
    setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    const int tray = holdTrayPresence();
    ASSERT_GE(tray, 0);
    EXPECT_TRUE(trayPresent());
    close(tray);
    unsetenv("XDG_RUNTIME_DIR");
}
