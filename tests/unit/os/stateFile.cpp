// Whole-file replacement of the daemon's state files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "os/stateFile.h"
#include "testUtil.h"

namespace {

// A fresh folder that counts what it holds.
struct tempDir : testutil::tempDir {
    tempDir() : testutil::tempDir("statefile") {}
    size_t entries() const
    {
        size_t n = 0;
        DIR* d = ::opendir(path.c_str());
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
        return n;
    }
};

TEST(stateFile, replacesWholeAndLeavesNoTemporary)
{
    tempDir d;
    std::string f = d.path + "/state";
    ASSERT_EQ(stateFile::write_atomic(f, "first, longer text\n"), 0);
    ASSERT_EQ(stateFile::write_atomic(f, "second"), 0);
    std::string got;
    ASSERT_TRUE(stateFile::read_all(f, got, 1024));
    EXPECT_EQ(got, "second");
    EXPECT_EQ(d.entries(), 1u);
    ASSERT_TRUE(stateFile::read_all(f, got, 3));
    EXPECT_EQ(got, "sec");
}

TEST(stateFile, failureKeepsTheOldFile)
{
    tempDir d;
    std::string f = d.path + "/state";
    ASSERT_EQ(stateFile::write_atomic(f, "kept"), 0);
    // A directory where the temporary file should go makes the write fail.
    std::string blocker = f + ".tmp." + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
    EXPECT_NE(stateFile::write_atomic(f, "lost"), 0);
    ::rmdir(blocker.c_str());
    std::string got;
    ASSERT_TRUE(stateFile::read_all(f, got, 1024));
    EXPECT_EQ(got, "kept");
    EXPECT_EQ(stateFile::write_atomic(d.path + "/missing/dir/state", "x"), ENOENT);
    EXPECT_FALSE(stateFile::read_all(d.path + "/none", got, 10));
}

TEST(stateFile, followsNoLinkAtTheTemporaryName)
{
    tempDir d;
    std::string f = d.path + "/state";
    std::string victim = d.path + "/victim";
    ASSERT_EQ(stateFile::write_atomic(victim, "victim"), 0);
    std::string tmp = f + ".tmp." + std::to_string(::getpid());
    ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
    stateFile::write_atomic(f, "data");
    std::string got;
    ASSERT_TRUE(stateFile::read_all(victim, got, 100));
    EXPECT_EQ(got, "victim");
}

}  // namespace
