// Cost of the log upload channel on the logging thread: ns per log call at
// level 7 with a type-2 channel feeding a local sink that reads, against the
// same calls with the channel off and the log file on (reference, same run),
// and their ratio; lines per second reaching the sink; and the peak RSS with
// a sink that never reads after 1 000 000 lines. BENCH_LINES sets the number
// of timed calls (5 000 by default: the log file is synced after every line).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/logger.h"
#include "foundation/md5.h"
#include "services/logChannelBase.h"
#include "services/logChannelPacket.h"

namespace {

using clk = std::chrono::steady_clock;

// stop() is called in this destructor, while the object is still a benchChannel; by the time the
// base destructor runs, a virtual call no longer reaches the override below.
class benchChannel : public LogChannelBase {
public:
    ~benchChannel() override { stop(); }
    bool send_system_info() override { return true; }
};

// One-connection TCP peer on loopback. The order of calls is open_port(), then read_all() or
// stall(), then end(). The thread and its owner share lines and done while it runs, so both are
// atomic.
struct sink {
    int listen_fd = -1;
    uint16_t port = 0;
    std::atomic<uint64_t> lines{0};
    std::atomic<bool> done{false};
    std::thread reader;

    void open_port()
    {
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still zero here, so the kernel picks a free port; getsockname() then reads
        // back which one.
        bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_fd, 1);
        socklen_t len = sizeof a;
        getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Reads and counts messages (key: MD5 of the channel key).
    void read_all(const uint8_t key[16])
    {
        // key is captured as a pointer, not copied, so the caller's array must stay alive until
        // end() has joined the thread.
        reader = std::thread([this, key] {
            int fd = accept(listen_fd, nullptr, nullptr);
            // recv() may return part of what was asked for, so this loops until n bytes are in.
            // False means the peer closed or an error came up.
            auto exact = [fd](uint8_t *p, size_t n) {
                size_t got = 0;
                while (got < n) {
                    ssize_t r = recv(fd, p + got, n - got, 0);
                    if (r <= 0)
                        return false;
                    got += size_t(r);
                }
                return true;
            };
            // Static storage keeps 64 KiB off the thread's stack, but it is one buffer for every
            // sink, so only one may run read_all() at a time.
            static uint8_t data[65536];
            while (!done.load()) {
                uint8_t h[LC_HEADER_LEN];
                if (!exact(h, sizeof h))
                    break;
                lc_cipher(key, h, sizeof h);
                // The length is big-endian in header bytes 3 to 6 and can be read only after
                // lc_cipher() has worked on the header in place: 00 00 01 02 gives 258 bytes to
                // follow. Those are read to keep the stream in step, and are not deciphered.
                uint32_t n = uint32_t(h[3]) << 24 | uint32_t(h[4]) << 16 | uint32_t(h[5]) << 8 | h[6];
                if (n > sizeof data || !exact(data, n))
                    break;
                lines.fetch_add(1);
            }
            close(fd);
        });
    }
    // Accepts and never reads.
    void stall()
    {
        reader = std::thread([this] {
            int fd = accept(listen_fd, nullptr, nullptr);
            // The accepted socket is held open unread, so its buffers fill up and the sender meets
            // a full connection, not a closed one.
            while (!done.load())
                usleep(10000);
            close(fd);
        });
    }
    void end()
    {
        // done is set first because stall() polls it. The shutdown wakes a thread still waiting in
        // accept(), but not one inside recv(), which returns only on data or a closed connection;
        // main() therefore stops the channel before ending the reading sink.
        done.store(true);
        shutdown(listen_fd, SHUT_RDWR);
        close(listen_fd);
        if (reader.joinable())
            reader.join();
    }
};

long status_kb(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string k;
    long v = 0;
    // Reads word by word, so the key must carry its colon, as in "VmRSS:". A key that is not found
    // gives -1.
    while (in >> k) {
        if (k == key) {
            in >> v;
            return v;
        }
    }
    return -1;
}

double time_calls(int n)
{
    auto t0 = clk::now();
    for (int i = 0; i < n; ++i)
        OLOG(LL_V, LM_UI, "bench line %d of the log channel measurement", i);
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now() - t0).count()) / n;
}

bool wait_channel_mode(logger &log)
{
    // File output going off is taken as the sign that the channel has taken over. 100 polls of 50
    // ms give it about 5 seconds.
    for (int i = 0; i < 100; ++i) {
        if (!log.get_file_output())
            return true;
        usleep(50000);
    }
    return false;
}

} // namespace

int main()
{
    const int n = getenv("BENCH_LINES") ? atoi(getenv("BENCH_LINES")) : 5000;
    char dir[] = "/tmp/ostrel-bench-lc-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    logger &log = logger_instance();
    log.set_location(dir, "bench");
    log.set_threshold(LL_V);
    log.set_module_mask(~0u);

    const std::string key_text = "bench-key";
    uint8_t key[16];
    md5_digest(key_text.data(), uint32_t(key_text.size()), key);

    // Timed before the channel is attached, while lines still go to the file.
    double reference = time_calls(n);

    benchChannel channel;
    log.set_sink(&channel);
    sink s;
    s.open_port();
    s.read_all(key);
    channel.start(key_text, 2, 7, "ff ff ff ff", "127.0.0.1", htons(s.port));
    if (!wait_channel_mode(log)) {
        printf("channel did not start\n");
        return 1;
    }
    // Messages counted during start-up are subtracted, so that arrived covers the timed run alone.
    uint64_t before = s.lines.load();
    auto t0 = clk::now();
    double with_channel = time_calls(n);
    // Lines reaching the sink: wait until the queue is drained.
    for (int i = 0; i < 200 && channel.queued() != 0; ++i)
        usleep(10000);
    // The time includes the wait for the queue, at most about 2 seconds, and so is longer than the
    // time spent in the log calls.
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    uint64_t arrived = s.lines.load() - before;
    channel.stop();
    s.end();

    printf("log call, channel off, file on:   %8.0f ns\n", reference);
    printf("log call, type-2 channel:          %8.0f ns\n", with_channel);
    printf("ratio channel / file:              %8.2f\n", with_channel / reference);
    printf("lines reaching the sink:           %8.0f lines/s (%llu of %d; the rest dropped by the bound)\n",
           double(arrived) / secs, static_cast<unsigned long long>(arrived), n);

    sink stalled;
    stalled.open_port();
    stalled.stall();
    // Taken before the channel restarts, so the growth includes what the channel itself allocates.
    long rss0 = status_kb("VmRSS:");
    channel.start(key_text, 2, 7, "ff ff ff ff", "127.0.0.1", htons(stalled.port));
    if (!wait_channel_mode(log)) {
        printf("channel did not start\n");
        return 1;
    }
    for (int i = 0; i < 1000000; ++i)
        OLOG(LL_V, LM_UI, "bench line %d of the log channel measurement", i);
    printf("stalled sink, 1 000 000 lines:     VmRSS %ld kB -> %ld kB, VmHWM %ld kB, queued %zu\n", rss0,
           status_kb("VmRSS:"), status_kb("VmHWM:"), channel.queued());
    stalled.end();
    channel.stop();
    // The logger was given a pointer to this local object, so it is detached before main() returns
    // and destroys it.
    log.detach_sink(&channel);
    std::string cmd = std::string("rm -rf ") + dir;
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
