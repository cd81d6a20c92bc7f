#include "control/mainLoop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct tempDir {
    std::string path;
    tempDir()
    {
        char tmpl[] = "/tmp/ostrel-pid-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~tempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

pid_t dead_pid()
{
    pid_t p = fork();
    if (p == 0)
        _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

TEST(pidFileTest, OnlyALiveOtherProcessBlocks)
{
    tempDir dir;
    const std::string path = dir.path + "/ostrel.pid";
    const std::string own = std::to_string(getpid()) + "\n";
    struct {
        std::string text; // initial content; "<none>": no file
        bool blocks;
    } cases[] = {
        {"<none>", false},
        {"", false},
        {"0\n", false},
        {"-1\n", false},
        {"abc\n", false},
        {std::to_string(dead_pid()) + "\n", false},
        {own, false}, // our own id (a restart that reused it)
        {"99999999999999999999\n", false},
        {std::to_string(getppid()) + "\n", true},
        {std::to_string(getppid()) + "trailing", true},
    };
    for (auto &c : cases) {
        unlink(path.c_str());
        if (c.text != "<none>")
            std::ofstream(path) << c.text;
        EXPECT_EQ(pid_file_live_process(path.c_str()) != 0, c.blocks) << c.text;
        EXPECT_EQ(check_pid_file(path.c_str()), !c.blocks) << c.text;
        if (c.blocks) {
            EXPECT_EQ(slurp(path), c.text); // left as it was
        } else {
            EXPECT_EQ(slurp(path), own) << c.text;
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
}

TEST(pidFileTest, NeverThroughALink)
{
    tempDir dir;
    const std::string path = dir.path + "/ostrel.pid", target = dir.path + "/target";
    std::ofstream(target) << "precious";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_FALSE(check_pid_file(path.c_str()));
    EXPECT_EQ(pid_file_live_process(path.c_str()), 0);
    EXPECT_EQ(slurp(target), "precious");
}

// Two instances started at the same moment: at most one goes on, and while
// it runs (even before it has written its id) no other does.
TEST(pidFileTest, ConcurrentStartsNeverBothRun)
{
    tempDir dir;
    const std::string path = dir.path + "/ostrel.pid";
    int both = 0, none = 0;
    for (int round = 0; round < 100; ++round) {
        unlink(path.c_str());
        int go[2], results[2], hold[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(results), 0);
        ASSERT_EQ(pipe(hold), 0);
        pid_t kids[2];
        for (pid_t &kid : kids) {
            kid = fork();
            ASSERT_GE(kid, 0);
            if (kid == 0) {
                close(go[1]);
                close(hold[1]);
                char c;
                (void)!read(go[0], &c, 1); // all start when the parent closes `go`
                char ok = check_pid_file(path.c_str()) ? '1' : '0';
                (void)!write(results[1], &ok, 1);
                (void)!read(hold[0], &c, 1); // and keep running until told to end
                _exit(0);
            }
        }
        close(go[0]);
        close(results[1]);
        close(hold[0]);
        close(go[1]);
        int ran = 0;
        for (int i = 0; i < 2; ++i) {
            char ok = '0';
            ASSERT_EQ(read(results[0], &ok, 1), 1);
            ran += ok == '1';
        }
        close(hold[1]);
        close(results[0]);
        for (pid_t kid : kids)
            waitpid(kid, nullptr, 0);
        both += ran == 2;
        none += ran == 0;
    }
    EXPECT_EQ(both, 0) << "rounds where two instances both went on";
    EXPECT_EQ(none, 0) << "rounds where neither went on";
}

} // namespace
