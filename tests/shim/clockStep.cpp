// A wall clock that can be stepped for one process, preloaded into it
// (LD_PRELOAD=libclockstep.so): what a time service does to the whole
// machine after a resume, for the daemon under test alone.
//
// OSTREL_CLOCK_STEP_FILE names a file; when it appears, the number of
// seconds it holds ("-180") is added to the real-time clock as the process
// sees it, and the file is removed (a later file steps again). Looked for
// at most every 5 ms, by the clock reads themselves.
//
// The step is modelled as the kernel would see it: clock_gettime of the
// real-time clocks, gettimeofday and time read the stepped clock, and
// sem_timedwait (whose deadline is on the real-time clock) ends when the
// stepped clock reaches its deadline, however the step falls inside the
// wait. Waits on the monotonic clock are left alone, as a step leaves them.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using clock_gettime_t = int (*)(clockid_t, timespec *);
using sem_timedwait_t = int (*)(sem_t *, const timespec *);

constexpr int64_t NS = 1000000000;
constexpr int64_t LOOK_EVERY_NS = 5000000;
constexpr int64_t WAIT_SLICE_NS = 20000000;

std::atomic<int64_t> offset_ns{0};
std::atomic<int64_t> next_look_ns{0};

clock_gettime_t real_clock_gettime()
{
    static clock_gettime_t f = reinterpret_cast<clock_gettime_t>(dlsym(RTLD_NEXT, "clock_gettime"));
    return f;
}

int64_t read_ns(clockid_t id)
{
    timespec ts{};
    real_clock_gettime()(id, &ts);
    return int64_t(ts.tv_sec) * NS + ts.tv_nsec;
}

// Applies a step whose file has appeared.
void look_for_step()
{
    static const char *path = getenv("OSTREL_CLOCK_STEP_FILE");
    if (path == nullptr)
        return;
    const int64_t now = read_ns(CLOCK_MONOTONIC);
    int64_t next = next_look_ns.load();
    if (now < next || !next_look_ns.compare_exchange_strong(next, now + LOOK_EVERY_NS))
        return;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char text[32] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return; // not written yet: looked at again
    unlink(path);
    offset_ns.fetch_add(int64_t(strtoll(text, nullptr, 10)) * NS);
}

bool realtime(clockid_t id)
{
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

int64_t stepped_realtime_ns()
{
    look_for_step();
    return read_ns(CLOCK_REALTIME) + offset_ns.load();
}

timespec to_timespec(int64_t ns)
{
    return timespec{time_t(ns / NS), long(ns % NS)};
}

} // namespace

extern "C" {

int clock_gettime(clockid_t id, timespec *ts) noexcept
{
    int rc = real_clock_gettime()(id, ts);
    if (rc == 0 && realtime(id)) {
        look_for_step();
        const int64_t ns = int64_t(ts->tv_sec) * NS + ts->tv_nsec + offset_ns.load();
        *ts = to_timespec(ns);
    }
    return rc;
}

int gettimeofday(struct timeval *tv, void *) noexcept
{
    const int64_t ns = stepped_realtime_ns();
    tv->tv_sec = time_t(ns / NS);
    tv->tv_usec = suseconds_t(ns % NS / 1000);
    return 0;
}

time_t time(time_t *out) noexcept
{
    const time_t t = time_t(stepped_realtime_ns() / NS);
    if (out != nullptr)
        *out = t;
    return t;
}

int sem_timedwait(sem_t *sem, const timespec *deadline)
{
    static sem_timedwait_t real = reinterpret_cast<sem_timedwait_t>(dlsym(RTLD_NEXT, "sem_timedwait"));
    const int64_t until = int64_t(deadline->tv_sec) * NS + deadline->tv_nsec;
    for (;;) {
        const int64_t left = until - stepped_realtime_ns();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        const timespec slice =
            to_timespec(read_ns(CLOCK_REALTIME) + (left < WAIT_SLICE_NS ? left : WAIT_SLICE_NS));
        if (real(sem, &slice) == 0)
            return 0;
        if (errno != ETIMEDOUT)
            return -1;
    }
}

} // extern "C"
