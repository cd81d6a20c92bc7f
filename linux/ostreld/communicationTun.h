#pragma once
// The tunnel device on Linux: a tun interface from /dev/net/tun, named
// "utun<N>", carrying bare IP packets (no packet-information prefix).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "os/communicationTunBase.h"
#include "os/tunSegments.h"

constexpr const char *TUN_CLONE_DEVICE = "/dev/net/tun";
constexpr const char *TUN_NAME_PREFIX = "utun";
constexpr int TUN_OPEN_TRIES = 5;
// Queues of the device, raised (never lowered) on open: the send buffer of
// writes towards the kernel and the interface queue towards the reader, the
// latter sized to hold 4 MiB of full-size packets.
constexpr int TUN_SEND_BUFFER = 4194304;
constexpr uint32_t TUN_TX_QUEUE_LEN = 4194304 / 1500;

// The length the packet's own IP header claims (IPv4 total length, IPv6
// 40 + payload length); 0 when `have` bytes hold no header it knows.
uint32_t ip_packet_length(const uint8_t *packet, uint32_t have);

// With offloads (the device opened with a packet header, TUNSETOFFLOAD
// granted) a read can carry up to 64 KiB of one TCP or UDP flow: it is cut
// into the packets the reader would have got without them, one per
// read_message, and runs of TCP packets of one flow are written back as one.
// Packets reach the layers above exactly as on a device without offloads.
class communicationTun : public communicationTunBase {
public:
    communicationTun();
    ~communicationTun() override;

    int open() override;
    // Ready at once while packets of the last read are still to be taken.
    // A read wait with no time-out also ends at end_waits (error).
    commResult wait_readable(bool for_read, waitTimeout timeout, int descriptor,
                             const stopFlag *outside_stop) override;
    bool can_end_waits() const override { return wake_fd_.load() >= 0; }
    void end_waits() override;
    bool can_wait_beside() const override { return nudge_fd_.load() >= 0; }
    commResult wait_beside(communicationBase *beside, tunWake &woke) override;
    void nudge() override;
    int read_message(uint8_t *frame, uint32_t &length) override;
    int send_message(const uint8_t *frame, uint32_t length) override;
    void send_messages(const uint8_t *const *frames, const uint32_t *lengths, bool *ok,
                       uint32_t count) override;
    std::string get_tun_name() override;
    void close() override;

    // Whether the open device runs with offloads.
    bool offloads_on() const { return offload_; }

private:
    bool _open_tun_internal();
    bool _try_unit(int unit, bool offload);
    bool _set_offloads(int fd);
    void _set_queue_sizes();
    int _read_offloaded(uint8_t *packet, uint32_t &got);
    bool _write_one(int fd, const uint8_t *frame, uint32_t length);

    std::mutex name_mutex_;
    std::string cached_name_; // name_mutex_; cleared by close
    // Set by open, before any reader or writer runs.
    bool offload_ = false;
    // The reader's: a whole read of the device, and the packets still to
    // be cut from it.
    std::unique_ptr<uint8_t[]> read_room_;
    tunSplitter split_;
    // An eventfd made at the first open, kept readable from end_waits to
    // the next open: a reader's wait polls it beside the device.
    std::atomic<int> wake_fd_{-1};
    std::atomic<bool> ending_{false};
    // Another, made with it: readable from a nudge to the wait it ends.
    std::atomic<int> nudge_fd_{-1};
};
