#pragma once
// Which reader watches the gateway socket.
//
// While traffic is sparse both ways, the tunnel device's reader watches the
// gateway socket beside the device (one wait for both) and the socket's own
// reader sleeps. A reply then wakes the thread that sent its request a
// moment earlier, as in a single-threaded tunnel, rather than a second
// thread that has slept since the last reply on a core that has long gone
// idle. Once either side is busy each reader has its own again, and the
// pipeline behind them is as before.
//
// The socket has one owner at a time, and only the owner reads it:
// - The socket's reader offers it after a wake-up whose reads left it calm
//   (its pace back from the pipeline, nothing outstanding) while the device
//   reader is calm too and waits in its loop. It then nudges the device
//   reader, whose next wait includes the socket, and sleeps until it is
//   given the socket back.
// - The device reader gives it back at a burst on the socket (a read that
//   filled its slots: more is queued), when its own side goes to the
//   pipeline, on anything but a plain read (an error, an empty read, the
//   pool out of blocks) and when it leaves its loop. The socket's reader
//   then reads before it waits: what the device reader left unread in the
//   socket's own buffers is taken first.
// The pace of the socket direction (its order rule and hysteresis) moves
// with the socket: the hand-over orders the owners' accesses to it.
//
// `offer` runs on the socket's reader, the rest on the device reader.

#include <atomic>

class socketWatch {
public:
    // The device reader is in its loop and can wait beside the device.
    void device_reader_in() { state_.fetch_or(DEVICE_IN, std::memory_order_acq_rel); }

    // The device reader leaves its loop, giving the socket back if it had
    // it (true: the socket's reader is to be woken). One step, so an offer
    // can never land after it.
    bool device_reader_out()
    {
        return (state_.fetch_and(~(DEVICE_IN | JOINT), std::memory_order_acq_rel) & JOINT) != 0;
    }

    // The socket's reader, between wake-ups: hands the socket over when
    // both sides are calm and the device reader is there to take it.
    bool offer(bool socket_calm, bool device_calm)
    {
        if (!socket_calm || !device_calm)
            return false;
        int expected = DEVICE_IN;
        return state_.compare_exchange_strong(expected, DEVICE_IN | JOINT, std::memory_order_acq_rel);
    }

    // The device reader hands the socket back (true: it had it, the
    // socket's reader is to be woken). Asked at every busy wake-up, so it
    // looks before it writes: only this reader clears the flag.
    bool give_back() { return joint() && (state_.fetch_and(~JOINT, std::memory_order_acq_rel) & JOINT) != 0; }

    // Whether the device reader owns the socket.
    bool joint() const { return (state_.load(std::memory_order_acquire) & JOINT) != 0; }

    // At a start: the socket its own reader's, no device reader yet.
    void reset() { state_.store(0, std::memory_order_relaxed); }

private:
    static constexpr int DEVICE_IN = 1;
    static constexpr int JOINT = 2;
    std::atomic<int> state_{0};
};
