#pragma once
// Finding and steering devices of the system's own kind: the worker base the
// log export shares, and the asking side of the LAN device protocol, which
// runs on its caller's thread (the control socket's request thread).

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "FJson.h"
#include "foundation/events.h"
#include "foundation/ipAddress.h"

// A named worker thread with a stop flag.
class deviceDiscoverBase {
public:
    explicit deviceDiscoverBase(const char *name) : name_(name) {}
    virtual ~deviceDiscoverBase() = default;
    deviceDiscoverBase(const deviceDiscoverBase &) = delete;
    deviceDiscoverBase &operator=(const deviceDiscoverBase &) = delete;

    // Clears the stop flag and starts the worker thread; false when the
    // thread cannot be created (the stop flag is then set).
    bool start();
    // Sets the stop flag; the worker sees it at its next check.
    void stop();
    // Joins the worker thread when there is one.
    void wait_stop();
    bool stopping() const { return stop_.load(); }
    // A worker thread was started and not yet joined.
    bool has_worker() const { return thread_.running(); }

protected:
    virtual void worker() = 0;

    std::atomic<bool> stop_{true};

private:
    static void *_entry(void *self);

    thread_wrapper thread_;
    const char *name_;
};

// What the asking side needs of the rest of the daemon. The daemon's own
// answers come from the central state, the OS interface and the gateway
// tunnel (controlDiscoverContext); tests give their own. The
// defaults know nothing of the daemon.
class discoverContext {
public:
    virtual ~discoverContext() = default;
    // The path table's random device.
    virtual std::string random_device() { return "/dev/urandom"; }
    // The device of the current virtual network with this address: its admin
    // token and feature bits; false when the device table has none.
    virtual bool find_device(const ipAddress &vip, std::string &admin_token, uint32_t &feature)
    {
        (void)vip;
        (void)admin_token;
        (void)feature;
        return false;
    }
    virtual ipAddress own_vip() { return ipAddress{}; }
    // The local address toward the default route.
    virtual ipAddress local_ip() { return ipAddress{}; }
    // Sends a UDP payload through the gateway tunnel (ports in network byte
    // order); false when it cannot be routed or sent.
    virtual bool send_via_tunnel(const uint8_t *payload, uint32_t length, const ipAddress &destination,
                                 uint16_t destination_port, uint16_t source_port)
    {
        (void)payload;
        (void)length;
        (void)destination;
        (void)destination_port;
        (void)source_port;
        return false;
    }
};

// What one search keeps: a LAN that answers more (a flood) is read to the end
// of the search's time and the rest dropped.
constexpr size_t LAN_SEARCH_MAX_ANSWERS = 256;
constexpr size_t LAN_SEARCH_MAX_BYTES = 64u << 10; // of answer payloads

// Feature bit of a device that checks the proof of every control request.
constexpr uint32_t DEVICE_FEATURE_CONTROL_PROOF = 0x10;

class deviceDiscoverClient : public deviceDiscoverBase {
public:
    explicit deviceDiscoverClient(discoverContext *context = nullptr);
    // The context of the requests that follow (null: the defaults).
    void set_context(discoverContext *context) { context_ = context; }

    // Broadcasts a search and collects the answers until more than `seconds`
    // whole seconds have passed, at most LAN_SEARCH_MAX_ANSWERS of them and
    // LAN_SEARCH_MAX_BYTES of payload; true with the answers (each with
    // "device_ip") unless the search could not be sent.
    bool search(const std::string &broadcast, uint32_t seconds, FJson &devices);
    bool get_status(const std::string &device, FJson &status, uint32_t seconds);
    bool reboot(const std::string &device, uint32_t seconds);
    bool remote_maint(const std::string &device, uint32_t rt_type, uint32_t seconds);
    bool do_update(const std::string &device, uint32_t seconds);
    // The token the last search got from that address; empty when none.
    std::string get_disco_token(const std::string &device);

    // Adds "ni" and "enc_ni" to a request for the device; `via_tunnel` tells
    // which way it goes. False when no token is known for it.
    bool _set_admin_token(const std::string &device, FJson &request, bool &via_tunnel);
    // Sends one request and waits up to `seconds` for the device's answer of
    // the same command; `reply` is its payload text.
    bool _contrl_device(uint8_t command, const std::string &device, const std::string &request,
                        std::string &reply, uint32_t seconds, bool via_tunnel);

protected:
    void worker() override {}

private:
    bool _request(uint8_t command, const char *what, const std::string &device, const FJson *extra,
                  std::string &reply, uint32_t seconds);
    discoverContext &context();

    discoverContext *context_;
    // LAN address text -> (address text, disco token), from the last search.
    std::map<std::string, std::pair<std::string, std::string>> tokens_;
};
