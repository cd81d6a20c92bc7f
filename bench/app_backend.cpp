// The desktop application's command layer against a real daemon: the round
// trip of command 1 through serviceInterface_request, median and 99th
// percentile of 2000 calls, beside a bare blocking client that sends the same
// frame to the same daemon in the same run; then the back end's idle cost (the
// worker connected, no events): CPU share and wake-ups per second of the test
// probe over 60 s, from pidstat. BENCH_SECONDS shortens the idle run.
//
// Runs as root: a child process takes a private mount and network namespace
// (tmpfs over the daemon's folders and /tmp, its own resolver file) and starts
// ostreld from the build tree there, so nothing of the host is touched.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FJson.h"
#include "backend/serviceInterface.h"
#include "productIdentity.h"

namespace {

using clk = std::chrono::steady_clock;
const char *const PRIVATE_DIRS[] = {"/tmp", "/etc/Ostrel", "/var/log/Ostrel", "/kqz"};
constexpr int CALLS = 2000;

std::string build_dir()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path(exe, n > 0 ? size_t(n) : 0);
    path = path.substr(0, path.rfind('/')); // .../bench
    return path.substr(0, path.rfind('/'));
}

bool isolate()
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        perror("unshare (needs root)");
        return false;
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const char *d : PRIVATE_DIRS)
        if (mount("ostrel-bench", d, "tmpfs", 0, "mode=0755") != 0) {
            perror(d);
            return false;
        }
    chmod("/tmp", 01777);
    // The daemon's own resolver file, so the host's is never written.
    FILE *f = fopen("/tmp/resolv.conf", "w");
    if (f) {
        fputs("nameserver 127.0.0.1\n", f);
        fclose(f);
    }
    mount("/tmp/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
    return true;
}

pid_t start_daemon(const std::string &ostreld)
{
    if (system((ostreld + " -d >/dev/null 2>&1").c_str()) != 0)
        return -1;
    for (int i = 0; i < 100; i++) {
        struct stat st;
        FILE *f = fopen("/run/ostrel/ostrel.pid", "r");
        int pid = 0;
        if (f) {
            if (fscanf(f, "%d", &pid) != 1)
                pid = 0;
            fclose(f);
        }
        if (pid > 0 && stat(CTL_SOCKET_PATH, &st) == 0)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

struct figures {
    double median_us, p99_us;
    int failures;
};

figures summarise(std::vector<double> &us, int failures)
{
    std::sort(us.begin(), us.end());
    if (us.empty())
        return {0, 0, failures};
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], failures};
}

figures ours()
{
    FJson init(JT_OBJECT);
    init["partner_id"] = BUILTIN_PARTNER_ID;
    init["app_id"] = BUILTIN_APP_ID;
    init["device_class"] = uint32_t(PRODUCT_DEVICE_CLASS);
    init["ctl_unix_socket_path"] = CTL_SOCKET_PATH;
    init["sync_mode"] = false;
    int r = 0;
    for (int i = 0; i < 20 && (r = serviceInterface_init(init.toString().c_str())) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (r != 0) {
        printf("init failed: %d\n", r);
        return {0, 0, CALLS};
    }
    std::vector<double> us;
    int failures = 0;
    for (int i = 0; i < CALLS; i++) {
        char *reply = nullptr;
        auto t = clk::now();
        r = serviceInterface_request(R"({"cmd":1})", &reply);
        double d = std::chrono::duration<double, std::micro>(clk::now() - t).count();
        serviceInterface_free(reply);
        if (r == 0)
            us.push_back(d);
        else
            failures++;
    }
    serviceInterface_uninit();
    return summarise(us, failures);
}

bool read_exact(int fd, char *p, size_t n)
{
    while (n) {
        ssize_t k = recv(fd, p, n, 0);
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

figures bare()
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, CTL_SOCKET_PATH, sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return {0, 0, CALLS};
    }
    const std::string text = R"({"cmd":1})";
    uint32_t n = uint32_t(text.size());
    std::string frame(reinterpret_cast<const char *>(&n), 4);
    frame += text;
    std::vector<double> us;
    int failures = 0;
    std::string body;
    for (int i = 0; i < CALLS; i++) {
        auto t = clk::now();
        bool ok = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
        // Frames until the reply (event records carry "event").
        while (ok) {
            uint32_t len;
            ok = read_exact(fd, reinterpret_cast<char *>(&len), 4) && len < (1u << 20);
            if (!ok)
                break;
            body.resize(len);
            ok = read_exact(fd, body.data(), len);
            if (ok && body.find("\"event\"") == std::string::npos)
                break;
        }
        double d = std::chrono::duration<double, std::micro>(clk::now() - t).count();
        if (ok)
            us.push_back(d);
        else
            failures++;
    }
    close(fd);
    return summarise(us, failures);
}

void idle_cost(const std::string &probe, int seconds)
{
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        int fds[2];
        if (pipe(fds) != 0)
            _exit(127);
        dup2(fds[0], 0); // stdin stays open and silent: the probe idles
        dup2(devnull, 1);
        execl(probe.c_str(), probe.c_str(), "--quiet", static_cast<char *>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3)); // connected and settled
    std::string cmd = "pidstat -u -w -t -p " + std::to_string(pid) + " " + std::to_string(seconds) + " 1";
    FILE *p = popen(cmd.c_str(), "r");
    char line[512];
    double cpu = -1, wakeups = 0;
    std::vector<std::string> average;
    while (p && fgets(line, sizeof line, p)) {
        if (strncmp(line, "Average:", 8) != 0)
            continue;
        average.push_back(line);
    }
    if (p)
        pclose(p);
    // -u and -w print two blocks; the process line of the -u block has %CPU,
    // the thread lines ("|__") of the -w block cswch/s.
    bool in_w = false;
    for (const std::string &l : average) {
        if (l.find("cswch/s") != std::string::npos) {
            in_w = true;
            continue;
        }
        if (l.find("%CPU") != std::string::npos)
            continue;
        char buf[512];
        strncpy(buf, l.c_str(), sizeof buf - 1);
        buf[sizeof buf - 1] = 0;
        std::vector<std::string> f;
        for (char *t = strtok(buf, " \t\n"); t; t = strtok(nullptr, " \t\n"))
            f.push_back(t);
        if (!in_w && f.size() >= 9 && f[3] == "-")
            cpu = atof(f[8].c_str()); // Average: UID TGID TID %usr %system %guest %wait %CPU
        if (in_w && f.size() >= 6 && f[2] == "-")
            wakeups += atof(f[4].c_str()); // Average: UID TGID TID cswch/s nvcswch/s
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    printf("idle probe over %d s: CPU %.2f %%, wake-ups %.1f /s (voluntary switches, all threads)\n", seconds,
           cpu, wakeups);
}

int bench(const std::string &dir, int seconds)
{
    if (!isolate())
        return 1;
    pid_t daemon = start_daemon(dir + "/ostreld");
    if (daemon <= 0) {
        printf("ostreld did not start\n");
        return 1;
    }
    figures a = ours();
    figures b = bare();
    printf("command 1 round trip, %d calls (us):\n", CALLS);
    printf("  serviceInterface_request  median %8.1f  p99 %8.1f  failed %d\n", a.median_us, a.p99_us,
           a.failures);
    printf("  bare blocking client      median %8.1f  p99 %8.1f  failed %d\n", b.median_us, b.p99_us,
           b.failures);
    if (b.median_us > 0 && b.p99_us > 0)
        printf("  ratio ours/bare           median %8.2f  p99 %8.2f\n", a.median_us / b.median_us,
               a.p99_us / b.p99_us);
    fflush(stdout);
    idle_cost(dir + "/linux/app/backend/backendProbe", seconds);
    kill(daemon, SIGTERM);
    for (int i = 0; i < 100 && kill(daemon, 0) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fflush(stdout); // the caller leaves with _exit
    return 0;
}

} // namespace

int main()
{
    int seconds = getenv("BENCH_SECONDS") ? atoi(getenv("BENCH_SECONDS")) : 60;
    if (seconds <= 0)
        seconds = 60;
    std::string dir = build_dir();
    // Mount points the namespace needs; made here when missing and removed
    // again by this (host-side) process afterwards.
    std::vector<std::string> made;
    for (const char *d : PRIVATE_DIRS) {
        struct stat st;
        if (stat(d, &st) != 0 && mkdir(d, 0755) == 0)
            made.push_back(d);
    }
    fflush(stdout);
    pid_t child = fork();
    if (child == 0)
        _exit(bench(dir, seconds));
    int status = 0;
    waitpid(child, &status, 0);
    for (const std::string &d : made)
        rmdir(d.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
