#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "foundation/events.h"
#include "foundation/ipAddress.h"
#include "foundation/logger.h"
#include "msgQueue.h"
#include "os/communication.h"
#include "services/logChannelContext.h"
#include "services/logChannelPacket.h"

// The log upload channel: a line sink of the logger. An AS push starts a
// worker that connects to the named log server, announces the device and,
// for channel type 2, streams every further log line until the connection
// breaks, with the logger switched to the server's level and mask.
class LogChannelBase : public logOutPutBase {
public:
    static constexpr uint32_t QUEUE_BOUND = 1000; // lines kept; the oldest go first
    static constexpr waitTimeout RESOLVE_WAIT{100, 50};
    static constexpr waitTimeout CONNECT_WAIT{100, 50};
    static constexpr waitTimeout SEND_WAIT{100, 30};
    // The look for a closed connection after each wake-up does not wait: a
    // wait there would hold back the next line by as long.
    static constexpr waitTimeout READ_WAIT{0, 0};
    // The longest wait for a line before the connection is looked at.
    static constexpr uint32_t IDLE_LOOK_MS = 1000;
    static constexpr uint32_t TYPE_STREAM = 2;

    LogChannelBase();
    ~LogChannelBase() override;
    LogChannelBase(const LogChannelBase &) = delete;
    LogChannelBase &operator=(const LogChannelBase &) = delete;

    // Queues one line (any thread, under the logger's lock).
    void output(const std::string &line) override;
    // The route flag: lines are taken only while it is set.
    bool enabled(int level, int module, const char *header, const char *message) override;

    // True when started or already running; false when the thread could not
    // be created. Port in network byte order.
    bool start(const std::string &lc_key, uint32_t lc_type, uint32_t log_level, const std::string &log_index,
               const std::string &lc_server, uint16_t lc_port);
    // Ends a running worker (socket closed, semaphore posted) and joins it.
    void stop();

    // What the channel reads of the rest of the daemon (none given: the
    // defaults of logChannelContext); set before start.
    void set_context(logChannelContext *context)
    {
        context_.store(context != nullptr ? context : &no_context_);
    }

    bool is_active() const { return route_.load(); }
    bool is_connected() const { return connected_.load(); }
    int get_socket() const { return socket_.get_socket(); }
    ipAddress get_server_address() const { return server_address_; }
    size_t queued() const { return lines_.size(); }
    uint32_t get_module_mask() const { return module_mask_; }

    // The system report sent before the lines of a type-2 channel.
    virtual bool send_system_info() = 0;

    // One message: 1 sent, 0 failed.
    int send_packet(uint16_t command, const uint8_t *data, uint16_t length, waitTimeout wait);

private:
    void _worker();
    void _send_loop();
    void _channel_mode_on();
    void _channel_mode_off();
    // True when a route message was posted (an add that was wanted, or the
    // removal of one).
    bool _add_protect_route(const ipAddress &address, bool remove);
    bool _is_as_address(const ipAddress &address);
    std::string _device_record();
    logChannelContext &context() const { return *context_.load(); }

    logChannelContext no_context_;
    std::atomic<logChannelContext *> context_{&no_context_}; // not owned
    std::atomic<bool> route_{false};
    std::atomic<bool> stopped_{true};
    std::thread worker_;
    uint8_t key_[LC_KEY_LEN] = {};
    std::string server_;
    uint16_t port_ = 0;
    uint32_t level_ = 0;
    uint32_t module_mask_ = 0;
    uint32_t type_ = 1;
    ipAddress server_address_{};
    msgQueue<std::string> lines_;
    sem_event lc_event_;
    communicationTCP socket_;
    std::atomic<bool> connected_{false};

    // The logger's settings before channel mode, put back when it ends.
    int saved_threshold_ = 0;
    uint32_t saved_mask_ = 0;
    bool saved_locked_ = false;
    bool saved_file_output_ = true;
};
