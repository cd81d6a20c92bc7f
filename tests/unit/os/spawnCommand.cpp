// Helper programs run by the daemon: absolute path only, the fixed minimal
// environment, no descriptor of ours beyond 0-2, and the exit status back.
#include "os/spawnCommand.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

int sh(const std::string &script)
{
    const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
    return spawn_command("/bin/sh", argv);
}

TEST(spawnCommand, StatusEnvironmentAndDescriptors)
{
    EXPECT_EQ(sh("exit 0"), 0);
    EXPECT_EQ(sh("exit 3"), 3);
    EXPECT_EQ(sh("kill -TERM $$"), 128 + SIGTERM);

    // Nothing of ours in the environment but the fixed PATH.
    setenv("OSTREL_SPAWN_PROBE", "leaked", 1);
    EXPECT_EQ(sh("test \"$(env | grep -v -e '^PWD=' -e '^SHLVL=' -e '^_=')\" = '" +
                 std::string(SPAWN_ENVIRONMENT_PATH) + "'"),
              0);
    unsetenv("OSTREL_SPAWN_PROBE");

    // A descriptor open without close-on-exec does not reach the child; 0-2
    // are there (on /dev/null).
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GT(fd, 2);
    EXPECT_EQ(sh("test ! -e /proc/$$/fd/" + std::to_string(fd)), 0);
    EXPECT_EQ(sh("test -e /proc/$$/fd/0 -a -e /proc/$$/fd/1 -a -e /proc/$$/fd/2"), 0);
    EXPECT_EQ(sh("test \"$(readlink /proc/$$/fd/1)\" = /dev/null"), 0);
    close(fd);
}

TEST(spawnCommand, OnlyAbsolutePathsThatExist)
{
    const char *argv[] = {"sh", "-c", "exit 0", nullptr};
    errno = 0;
    EXPECT_EQ(spawn_command("sh", argv), -1); // never looked up through PATH
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(spawn_command("/nonexistent/ostrel-helper", argv), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(spawn_command(nullptr, argv), -1);
    const char *empty[] = {nullptr};
    EXPECT_EQ(spawn_command("/bin/sh", empty), -1);
}

} // namespace
