// Whole-file replacement of the daemon's state files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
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

// What stands under a state file's name and is not a regular file of its
// own (a link, a FIFO, a folder) is never read, waited on or written
// through; a write replaces the name itself. A FIFO left at the temporary
// name does not hold a write up either.
TEST(stateFile, onlyRegularFilesAreRead)
{
    tempDir d;
    const std::string f = d.path + "/state", victim = d.path + "/victim";
    ASSERT_TRUE(testutil::write_file(victim, "victim"));
    struct {
        const char* what;
        int (*plant)(const std::string& at, const std::string& victim);
    } cases[] = {
        {"link",
         [](const std::string& at, const std::string& v) { return ::symlink(v.c_str(), at.c_str()); }},
        {"FIFO", [](const std::string& at, const std::string&) { return ::mkfifo(at.c_str(), 0600); }},
        {"folder", [](const std::string& at, const std::string&) { return ::mkdir(at.c_str(), 0700); }},
    };
    for (auto& c : cases) {
        std::system(("rm -rf '" + f + "'").c_str());
        ASSERT_EQ(c.plant(f, victim), 0) << c.what;
        std::string got;
        EXPECT_FALSE(stateFile::read_all(f, got, 100)) << c.what;
        EXPECT_FALSE(stateFile::exists(f)) << c.what;
        if (std::string(c.what) != "folder") {
            EXPECT_EQ(stateFile::write_atomic(f, "new"), 0) << c.what;
            EXPECT_TRUE(stateFile::exists(f)) << c.what;
            ASSERT_TRUE(stateFile::read_all(f, got, 100)) << c.what;
            EXPECT_EQ(got, "new") << c.what;
        }
        EXPECT_EQ(testutil::read_file(victim), "victim") << c.what;
    }
    // A FIFO at the temporary name (left by someone else).
    const std::string tmp = f + ".tmp." + std::to_string(::getpid());
    std::system(("rm -rf '" + f + "'").c_str());
    ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    EXPECT_EQ(stateFile::write_atomic(f, "data"), 0);
    EXPECT_EQ(testutil::read_file(f), "data");
}

TEST(stateFile, ensureDirectory)
{
    tempDir d;
    const std::string dir = d.path + "/made", link = d.path + "/link", file = d.path + "/file";
    const mode_t old = ::umask(077);
    EXPECT_EQ(stateFile::ensure_directory(dir, 0755), 0);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(stateFile::ensure_directory(dir, 0755), 0); // already there
    ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
    EXPECT_EQ(stateFile::ensure_directory(link, 0755), ELOOP);
    ASSERT_TRUE(testutil::write_file(file, "x"));
    EXPECT_EQ(stateFile::ensure_directory(file, 0755), ENOTDIR);
    EXPECT_EQ(stateFile::ensure_directory(d.path + "/a/b", 0755), ENOENT);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_EQ(stateFile::ensure_directory(dir, 0755), EPERM);
    }
}

} // namespace
