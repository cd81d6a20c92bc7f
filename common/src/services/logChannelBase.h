#pragma once

#include <string>

#include "foundation/logger.h"
#include "msgQueue.h"

// The log upload channel: a line sink of the logger that queues lines for its
// worker while it is active. The upload worker is not built yet, so the
// channel never becomes active and takes no lines.
class LogChannelBase : public logOutPutBase {
public:
    static constexpr uint32_t QUEUE_BOUND = 1000; // lines kept; the oldest go first

    LogChannelBase();
    ~LogChannelBase() override;
    LogChannelBase(const LogChannelBase &) = delete;
    LogChannelBase &operator=(const LogChannelBase &) = delete;

    void output(const std::string &line) override;
    bool enabled(int level, int module, const char *header, const char *message) override;

    bool is_active() const { return active_; }
    size_t queued() const { return lines_.size(); }

    // Platform hook: dumps the route table into the channel.
    virtual bool dump_routes() = 0;

protected:
    bool active_ = false;
    msgQueue<std::string> lines_;
};
