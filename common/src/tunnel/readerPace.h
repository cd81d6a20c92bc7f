#pragma once
// When a reader of the data path (the socket's or the tunnel device's) may
// finish a packet itself rather than hand it to a handler.
//
// Sparse traffic (a ping, a keystroke) is cheapest on the thread that woke
// for it: a hand-off wakes a thread that sleeps on another core, which costs
// more than the work. Busy traffic wants the pipeline: the reader goes on
// reading while the handlers cipher. The choice is made per wake-up:
//
// - Order: a reader's packets leave in the order it read them. A packet it
//   finishes itself must not overtake one it handed on earlier and that a
//   handler has not yet passed to its send worker (the two may belong to
//   different handlers, so the target handler's own queue says nothing of
//   it). The reader counts what it hands on; a handler counts off what it
//   has passed on (its sends queued behind any earlier ones). Only with
//   nothing outstanding does the reader finish a packet here, and the send
//   step then keeps order by its own rule (done here only while the send
//   worker sleeps with nothing queued).
// - Hysteresis: a wake-up with more than one packet (a queue built up in
//   the kernel) hands over to the pipeline; the reader takes packets back
//   only after CALM_WAKEUPS wake-ups in a row that each brought one packet
//   and found nothing outstanding. A steady stream, whose wake-ups bring
//   one packet now and two the next, stays in the pipeline and does not
//   flip at every wake-up.
//
// One object per reader. `decide` and `handed` run on the reader's thread,
// `passed_on` on the handlers'.

#include <atomic>
#include <cstdint>

class readerPace {
public:
    // Lone wake-ups with nothing outstanding before the reader takes packets
    // back from the pipeline.
    static constexpr uint32_t CALM_WAKEUPS = 4;

    // A wake-up brought `packets` packets; handler_idle tells whether the
    // handler of the (only) packet sleeps with nothing queued. True: finish
    // it here. False: hand it (them) on, and report that with `handed`.
    bool decide(uint32_t packets, bool handler_idle)
    {
        if (packets != 1) {
            pipelined_.store(true, std::memory_order_relaxed);
            calm_ = 0;
            return false;
        }
        if (outstanding_.load(std::memory_order_acquire) != 0) {
            calm_ = 0;
            return false;
        }
        if (pipelined_.load(std::memory_order_relaxed)) {
            if (++calm_ < CALM_WAKEUPS)
                return false;
            pipelined_.store(false, std::memory_order_relaxed);
        }
        return handler_idle;
    }

    // The reader queued `count` blocks for the handlers.
    void handed(uint32_t count)
    {
        if (count != 0)
            outstanding_.fetch_add(count, std::memory_order_relaxed);
    }

    // A handler is through with `count` of them: their sends and writes are
    // queued (or done), or they went elsewhere (dropped, the DNS proxy, the
    // peer links).
    void passed_on(uint32_t count)
    {
        if (count != 0)
            outstanding_.fetch_sub(count, std::memory_order_release);
    }

    // At a start: nothing handed on, the reader on its own.
    void reset()
    {
        outstanding_.store(0, std::memory_order_relaxed);
        pipelined_.store(false, std::memory_order_relaxed);
        calm_ = 0;
    }

    uint32_t outstanding() const { return outstanding_.load(std::memory_order_acquire); }
    bool pipelined() const { return pipelined_.load(std::memory_order_relaxed); }
    // Back from the pipeline with nothing outstanding (read on any thread).
    bool calm() const { return !pipelined() && outstanding() == 0; }

private:
    std::atomic<uint32_t> outstanding_{0};
    // Written by the reader only; read by the other reader too (calm).
    std::atomic<bool> pipelined_{false};
    // The reader's own (only its thread touches it).
    uint32_t calm_ = 0;
};
