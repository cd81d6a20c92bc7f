#pragma once
// The tunnel device on Linux: a tun interface from /dev/net/tun, named
// "utun<N>", carrying bare IP packets (no packet-information prefix).

#include <cstdint>
#include <mutex>
#include <string>

#include "os/communicationTunBase.h"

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

class communicationTun : public communicationTunBase {
public:
    communicationTun() = default;
    ~communicationTun() override;

    int open() override;
    int read_message(uint8_t *frame, uint32_t &length) override;
    int send_message(const uint8_t *frame, uint32_t length) override;
    std::string get_tun_name() override;
    void close() override;

private:
    bool _open_tun_internal();
    bool _try_unit(int unit);
    void _set_queue_sizes();

    std::mutex name_mutex_;
    std::string cached_name_; // name_mutex_; cleared by close
};
