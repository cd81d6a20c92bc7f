#pragma once

#include "services/logChannelBase.h"

// The log upload channel on Linux. The system report sends nothing: no text
// from outside ever reaches a shell.
class LogChannel : public LogChannelBase {
public:
    ~LogChannel() override { stop(); }
    bool send_system_info() override { return true; }
};
