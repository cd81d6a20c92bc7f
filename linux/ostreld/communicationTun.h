#pragma once
// The tunnel device on Linux: a tun interface from /dev/net/tun, named
// "utun<N>", carrying bare IP packets (no packet-information prefix).

#include <string>

#include "os/communicationTunBase.h"

constexpr const char *TUN_CLONE_DEVICE = "/dev/net/tun";
constexpr const char *TUN_NAME_PREFIX = "utun";
constexpr int TUN_OPEN_TRIES = 5;
constexpr int TUN_SEND_BUFFER = 4 * 1024 * 1024; // bytes the device may queue towards the kernel
constexpr int TUN_TX_QUEUE_LEN = 4096;           // packets queued towards the reader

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

    std::string cached_name_; // cleared by close
};
