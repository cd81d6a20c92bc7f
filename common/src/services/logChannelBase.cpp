#include "services/logChannelBase.h"

LogChannelBase::LogChannelBase()
{
    lines_.set_bound(QUEUE_BOUND);
    logger_instance(); // built first, so it outlives the channel
}

LogChannelBase::~LogChannelBase()
{
    // The logger may still log during exit: it must not reach a dead sink.
    logger_instance().detach_sink(this);
}

void LogChannelBase::output(const std::string &line)
{
    lines_.push(line, 1);
}

bool LogChannelBase::enabled(int, int, const char *, const char *)
{
    return active_;
}
