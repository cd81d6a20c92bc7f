// Cost of the hand-off primitives on the packet paths: queue push/pop, block
// pool alloc/release, event set/wait, and a log call below and above the
// threshold.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "foundation/logger.h"
#include "foundation/msgPool.h"
#include "msgQueue.h"
#include "pevents.h"

static void BM_QueuePushPop(benchmark::State &state)
{
    // The address of x is only a token and is not dereferenced here. Each pop follows its own
    // push, so the queue holds at most one item.
    msgQueue<void *> q;
    int x;
    for (auto _ : state) {
        bool was_empty;
        q.push(&x, was_empty, 2);
        benchmark::DoNotOptimize(q.pop());
    }
}
BENCHMARK(BM_QueuePushPop);

static void BM_PoolAllocRelease(benchmark::State &state)
{
    msgPool pool;
    for (auto _ : state) {
        void *b;
        {
            // alloc_locked relies on the caller holding the pool's mutex; the scope ends before
            // release, which is called without it.
            std::lock_guard<std::mutex> g(pool.mutex());
            b = pool.alloc_locked();
        }
        benchmark::DoNotOptimize(b);
        pool.release(b);
    }
}
BENCHMARK(BM_PoolAllocRelease);

static void BM_EventSetWait(benchmark::State &state)
{
    pevent *e = CreateEvent(false, false);
    for (auto _ : state) {
        // The event is auto-reset, so the wait consumes the signal and the next round starts
        // unsignalled. With the signal already set, the zero timeout measures the path that does
        // not block.
        SetEvent(e);
        benchmark::DoNotOptimize(WaitForEvent(e, 0));
    }
    DestroyEvent(e);
}
BENCHMARK(BM_EventSetWait);

// Two threads handing one token back and forth through two auto-reset events.
static void BM_EventPingPong(benchmark::State &state)
{
    pevent *ping = CreateEvent(false, false), *pong = CreateEvent(false, false);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        while (WaitForEvent(ping, WAIT_INFINITE) == 0 && !stop)
            SetEvent(pong);
    });
    for (auto _ : state) {
        SetEvent(ping);
        WaitForEvent(pong, WAIT_INFINITE);
    }
    // stop must be set before the last signal: the peer wakes, sees it and leaves. The other way
    // round it could answer, wait again without a limit, and hang the join.
    stop = true;
    SetEvent(ping);
    peer.join();
    DestroyEvent(ping);
    DestroyEvent(pong);
}
BENCHMARK(BM_EventPingPong);

static void BM_LogAboveThreshold(benchmark::State &state)
{
    logger_instance().set_threshold(LL_I);
    // All module bits are on, so the threshold alone decides about the line.
    logger_instance().set_module_mask(~0u);
    int n = 0;
    for (auto _ : state)
        OLOG(LL_V, LM_RX, "packet %d", ++n);
    // The logger is shared by the whole process, so the threshold is put back for the benchmarks
    // that follow.
    logger_instance().set_threshold(0);
}
BENCHMARK(BM_LogAboveThreshold);

// One written line: format, three writes and an fsync (on /tmp).
static void BM_LogLineWritten(benchmark::State &state)
{
    char dir[] = "/tmp/ostrel-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    logger &log = logger_instance();
    log.set_location(dir, "bench");
    log.set_threshold(LL_I);
    log.set_module_mask(~0u);
    int n = 0;
    for (auto _ : state)
        OLOG(LL_I, LM_CTL, "line %d of the benchmark with some text", ++n);
    log.set_threshold(0);
    // The shared logger is pointed away from the directory before that is deleted.
    log.set_location("", "");
    std::system((std::string("rm -rf ") + dir).c_str());
}
BENCHMARK(BM_LogLineWritten);

BENCHMARK_MAIN();
