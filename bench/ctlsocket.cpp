// Reply latency of the control socket under event load: four clients poll
// {"cmd":1} at 10 Hz while 100 events a second are queued, first alone, then
// beside a fifth client that connects and never reads. Prints the p99 and
// the maximum reply latency of each run and the ratio of the two p99s.
// BENCH_SECONDS sets the length of each run (30 by default).

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "ctlsocket/uiInterfaceBase.h"
#include "os/localtionDefsBase.h"
#include "services/deviceAutoRegister.h"
#include "services/eventsCenter.h"

namespace {

using clk = std::chrono::steady_clock;

// main sets the path before it starts the server, and declares this object before the server, so
// the object is destroyed after it.
struct benchDefs : localtionDefsBase {
    std::string path;
    std::string get_ctl_socket_path() override { return path; }
};

// Returns a connected blocking descriptor that the caller must close, or -1 with nothing left
// open.
int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy stops one byte short of sun_path, and the structure was zeroed, so the path is
    // terminated even when it is cut.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends {"cmd":1} and reads frames until the reply (events are skipped);
// the latency in microseconds, or -1 when no reply came within 2 s.
long poll_once(int fd, std::string &buf)
{
    // A frame is a 4-byte length in host byte order followed by the text: the 9 bytes of {"cmd":1}
    // make a 13-byte request. It is built once and shared by the poller threads.
    static const std::string req = [] {
        std::string t = R"({"cmd":1})";
        uint32_t n = uint32_t(t.size());
        return std::string(reinterpret_cast<const char *>(&n), 4) + t;
    }();
    auto start = clk::now();
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size()))
        return -1;
    for (;;) {
        // One recv can bring several frames or end inside one. Whole frames are consumed first; a
        // partial one stays in buf for the next recv or the next call, which is why the caller
        // keeps one buf per connection.
        while (buf.size() >= 4) {
            uint32_t n;
            std::memcpy(&n, buf.data(), 4);
            if (buf.size() < 4 + size_t(n))
                break;
            bool event = buf.substr(4, n).find("\"event\":") != std::string::npos;
            buf.erase(0, 4 + size_t(n));
            if (!event)
                return long(
                    std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - start).count());
        }
        // The time left is worked out again on each pass, so a stream of events cannot stretch the
        // limit: after 1500 ms of events, poll waits at most 500 ms more.
        auto left = 2000 - std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - start).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0)
            return -1;
        char b[65536];
        ssize_t got = recv(fd, b, sizeof b, 0);
        if (got <= 0)
            return -1;
        buf.append(b, size_t(got));
    }
}

struct result {
    double p99_ms = 0, max_ms = 0;
    size_t samples = 0, lost = 0;
};

// Runs one producer and four pollers against a server that is already listening, then reduces
// their shared samples to one result.
result run(const std::string &path, int seconds, bool stuck_client)
{
    int stuck = stuck_client ? connect_to(path) : -1;
    std::atomic<bool> done{false};
    std::mutex m;
    std::vector<long> lat;
    size_t lost = 0;
    std::thread producer([&] {
        auto next = clk::now();
        while (!done.load()) {
            eventsCenter::instance().add_status_change(2, 4, 3);
            // Advancing the planned time, not the current one, keeps the average rate: after a
            // late wake-up the next sleeps shorten or vanish until the schedule is met again.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    std::vector<std::thread> pollers;
    for (int i = 0; i < 4; ++i) {
        pollers.emplace_back([&] {
            int fd = connect_to(path);
            std::string buf;
            auto next = clk::now();
            while (!done.load()) {
                // A poller that could not connect still ticks, adding one lost sample per tick.
                long us = fd >= 0 ? poll_once(fd, buf) : -1;
                {
                    // Guards lat and lost, which the pollers share. It is taken after poll_once
                    // returns, so waiting for it is not part of a latency.
                    std::lock_guard<std::mutex> g(m);
                    if (us < 0)
                        ++lost;
                    else
                        lat.push_back(us);
                }
                next += std::chrono::milliseconds(100);
                std::this_thread::sleep_until(next);
            }
            if (fd >= 0)
                close(fd);
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The threads test done only between rounds, so a join can wait for a sleep or a 2 s reply
    // timeout. After the joins lat and lost are read without the mutex.
    done.store(true);
    producer.join();
    for (auto &t : pollers)
        t.join();
    if (stuck >= 0)
        close(stuck);
    result r;
    std::sort(lat.begin(), lat.end());
    r.samples = lat.size();
    r.lost = lost;
    if (!lat.empty()) {
        // With 1200 samples (4 clients, 10 a second, 30 s) the index is 1188, leaving 11 slower
        // replies above it; a single sample gives index 0. Microseconds become milliseconds here.
        r.p99_ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] / 1000.0;
        r.max_ms = lat.back() / 1000.0;
    }
    return r;
}

} // namespace

int main()
{
    int seconds = 30;
    // Text that is not a number parses as 0 and is raised to 1 second.
    if (const char *s = getenv("BENCH_SECONDS"))
        seconds = std::max(1, static_cast<int>(strtol(s, nullptr, 10)));
    // mkdtemp writes the generated name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/bench-ctlsocket-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    benchDefs defs;
    defs.path = std::string(dir) + "/ctl.sock";
    uiInterfaceBase server(dataCenter::instance(), controlCenter::instance(), eventsCenter::instance(),
                           deviceAutoRegister::instance(), &defs);
    if (!server.start()) {
        fprintf(stderr, "control socket server did not start\n");
        return 1;
    }
    result plain = run(defs.path, seconds, false);
    result stuck = run(defs.path, seconds, true);
    // The socket file goes before its directory, because rmdir removes only an empty one.
    server.stop();
    unlink(defs.path.c_str());
    rmdir(dir);

    printf("control socket, 4 clients polling {\"cmd\":1} at 10 Hz, 100 events/s, %d s each\n", seconds);
    printf("  without a stuck client: p99 %.3f ms, max %.3f ms (%zu replies, %zu missing)\n", plain.p99_ms,
           plain.max_ms, plain.samples, plain.lost);
    printf("  with a client that never reads: p99 %.3f ms, max %.3f ms (%zu replies, %zu missing)\n",
           stuck.p99_ms, stuck.max_ms, stuck.samples, stuck.lost);
    // Without any reply in the first run its p99 is 0, and the ratio prints as 0.00 instead of
    // dividing by it.
    printf("  p99 ratio (stuck / without): %.2f\n", plain.p99_ms > 0 ? stuck.p99_ms / plain.p99_ms : 0.0);
    return 0;
}
