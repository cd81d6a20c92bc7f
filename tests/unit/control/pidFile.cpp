/*
 * Exercises claiming, reading and releasing a PID file against real files, locks and processes.
 * Each file test works on a path inside its own temporary directory, plants something there, then
 * claims the path and inspects the result through helpers that read its text and metadata. Rival
 * instances are forked children, because a lock held by the test process itself does not count as
 * another instance. Pipes fix the order: a child reports its outcome first and then stays alive
 * until the parent closes the other pipe.
 */
#include "control/pidFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct tempDir {
    std::string path;
    tempDir()
    {
        // mkdtemp overwrites the X characters in place, so the template must be a writable array
        // and not a string literal.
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

// Gets an id that no longer names a process by forking a child that exits at once. The waitpid
// matters: an unreaped child stays a zombie and its id would still exist.
pid_t dead_pid()
{
    pid_t p = fork();
    if (p == 0)
        _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

// A child that holds `fd` (a lock on it) until `release` is closed.
struct holder {
    pid_t pid = -1;
    int release[2] = {-1, -1};
    // Runs `body` in the child and returns only after the child has reported, so whatever `body`
    // locked is already held when the caller reads `started`.
    explicit holder(const std::function<bool()> &body)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            // The child must drop its own copy of the write end, or its read on `release` would
            // never see end of file after the parent closes its copy.
            close(release[1]);
            char ok = body() ? '1' : '0';
            (void)!write(ready[1], &ok, 1);
            (void)!read(release[0], &ok, 1);
            // _exit ends the child without unwinding, so the temporary directory it shares with
            // the parent is not deleted by the child's copy of the destructor.
            _exit(0);
        }
        // With the parent's write end closed, a child that dies before reporting gives end of
        // file; `ok` then stays 0 and `started` false instead of the read hanging.
        close(ready[1]);
        close(release[0]);
        char ok = 0;
        (void)!read(ready[0], &ok, 1);
        close(ready[0]);
        started = ok == '1';
    }
    ~holder()
    {
        close(release[1]);
        waitpid(pid, nullptr, 0);
    }
    bool started = false;
};

struct fileFacts {
    bool regular = false;
    uid_t uid = 0;
    unsigned mode = 0;
    nlink_t links = 0;
};

// Uses lstat so that a symbolic link is reported as itself and not as its target. If the path is
// missing, the defaults come back, with `regular` false.
fileFacts facts(const std::string &path)
{
    struct stat st {};
    fileFacts f;
    if (lstat(path.c_str(), &st) != 0)
        return f;
    f.regular = S_ISREG(st.st_mode);
    f.uid = st.st_uid;
    f.mode = st.st_mode & 07777;
    f.links = st.st_nlink;
    return f;
}

// Whatever stands under the name (and whatever number it holds), a start
// that no running instance holds goes on with a new file of its own; what
// was there and what it pointed at are left as they were.
TEST(pidFileTest, AnythingNotHeldByAnInstanceGivesWay)
{
    tempDir dir;
    const std::string path = dir.path + "/ostrel.pid", other = dir.path + "/other";
    const std::string own = std::to_string(getpid()) + "\n";
    auto text_file = [&](const std::string &text, unsigned mode) {
        // `text` and `mode` are captured by value because the returned function outlives this
        // call. The chmod sets the exact mode, which the umask could otherwise narrow at creation.
        return [&path, text, mode] {
            std::ofstream(path) << text;
            chmod(path.c_str(), mode);
        };
    };
    struct {
        const char *what;
        std::function<void()> plant;
    } cases[] = {
        {"nothing", [] {}},
        {"empty", text_file("", 0600)},
        {"zero", text_file("0\n", 0600)},
        {"minus one", text_file("-1\n", 0600)},
        {"letters", text_file("abc\n", 0600)},
        {"a dead process", text_file(std::to_string(dead_pid()) + "\n", 0600)},
        {"our own id", text_file(own, 0600)},
        {"out of range", text_file("99999999999999999999\n", 0600)},
        {"a live process, not holding it", text_file(std::to_string(getppid()) + "\n", 0600)},
        {"pid 1, readable by all", text_file("1\n", 0644)},
        {"a symbolic link", [&] { symlink(other.c_str(), path.c_str()); }},
        {"a FIFO", [&] { mkfifo(path.c_str(), 0600); }},
        {"a hard link", [&] { link(other.c_str(), path.c_str()); }},
        {"another user's file",
         [&] {
             std::ofstream(path) << "1\n";
             chmod(path.c_str(), 0600);
             // Only root can give a file away; for other users this case runs with a file of their
             // own that holds "1".
             if (geteuid() == 0)
                 (void)!chown(path.c_str(), 65534, 65534);
         }},
    };
    for (auto &c : cases) {
        unlink(path.c_str());
        // Rewritten before each plant, so that the link cases have a target with known text and
        // mode to compare afterwards.
        std::ofstream(other) << "other";
        chmod(other.c_str(), 0600);
        c.plant();
        EXPECT_EQ(pid_file_live_process(path.c_str()), 0) << c.what;
        ASSERT_TRUE(check_pid_file(path.c_str())) << c.what;
        EXPECT_EQ(slurp(path), own) << c.what;
        fileFacts f = facts(path);
        EXPECT_TRUE(f.regular) << c.what;
        EXPECT_EQ(f.uid, geteuid()) << c.what;
        EXPECT_EQ(f.mode, 0600u) << c.what;
        // One link shows that the name now has a fresh file: in the hard link case, reusing the
        // planted one would give 2.
        EXPECT_EQ(f.links, 1u) << c.what;
        EXPECT_EQ(slurp(other), "other") << c.what;
        EXPECT_EQ(facts(other).mode, 0600u) << c.what;
        // Held by us: no other instance.
        EXPECT_EQ(pid_file_live_process(path.c_str()), 0) << c.what;
        release_pid_file(path.c_str());
        EXPECT_NE(access(path.c_str(), F_OK), 0) << c.what << ": left behind";
    }
}

// Only a running instance's lock blocks a start; a lock someone holds on a
// file not made by an instance does not.
TEST(pidFileTest, OnlyARunningInstanceBlocks)
{
    tempDir dir;
    const std::string path = dir.path + "/ostrel.pid";
    {
        holder running([&] { return check_pid_file(path.c_str()); });
        ASSERT_TRUE(running.started);
        const std::string text = std::to_string(running.pid) + "\n";
        EXPECT_EQ(pid_file_live_process(path.c_str()), running.pid);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(check_pid_file(path.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "You cannot run multiple tarv instances : process exists pid " +
                      std::to_string(running.pid) + " \n");
        EXPECT_EQ(slurp(path), text); // left as it was
    }
    unlink(path.c_str());
    std::ofstream(path) << "1\n";
    chmod(path.c_str(), 0644); // open to anyone: anyone could lock it
    {
        // The descriptor is deliberately left open, since closing it would drop the lock. A shared
        // lock is enough to make an exclusive flock on the same file fail.
        holder squatter([&] {
            int fd = open(path.c_str(), O_RDONLY);
            return fd >= 0 && flock(fd, LOCK_SH) == 0;
        });
        ASSERT_TRUE(squatter.started);
        EXPECT_EQ(pid_file_live_process(path.c_str()), 0);
        EXPECT_TRUE(check_pid_file(path.c_str()));
        EXPECT_EQ(slurp(path), std::to_string(getpid()) + "\n");
        release_pid_file(path.c_str());
    }
}

// Leading blanks are skipped and reading stops at the first character that is not a digit, so "7x"
// gives 7. Anything without a positive number up to 2147483647 gives 0; 2147483648 is already out
// of range.
TEST(pidFileTest, ReadPidText)
{
    struct {
        std::string text;
        long pid;
    } cases[] = {
        {"123\n", 123},
        {"  42", 42},
        {"7x", 7},
        {"", 0},
        {"-5\n", 0},
        {"0", 0},
        {"abc", 0},
        {"2147483647", 2147483647},
        {"2147483648", 0},
        {std::string(100, '9'), 0},
        {std::string("12\0", 3), 12},
    };
    for (auto &c : cases)
        EXPECT_EQ(read_pid_text(c.text.data(), c.text.size()), c.pid) << c.text;
    EXPECT_EQ(read_pid_text(nullptr, 3), 0);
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
        // Closed only after both results are in. If the winner could exit earlier, its claim would
        // end and the second child could rightly succeed too, which would count as both running.
        close(hold[1]);
        close(results[0]);
        for (pid_t kid : kids)
            waitpid(kid, nullptr, 0);
        // A good round has `ran` equal to 1 and adds to neither counter.
        both += ran == 2;
        none += ran == 0;
    }
    EXPECT_EQ(both, 0) << "rounds where two instances both went on";
    EXPECT_EQ(none, 0) << "rounds where neither went on";
}

} // namespace
