#pragma once

#include "services/logChannelBase.h"

// The log upload channel on Linux.
class LogChannel : public LogChannelBase {
public:
    bool dump_routes() override { return true; }
};
