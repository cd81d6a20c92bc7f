#pragma once
// The DNS proxy of the tunnel: the frame path hands it every DNS frame (UDP
// from or to port 53), read from the tunnel device or received through a
// link, and it always takes the block over.
//
// Not built yet: it starts no thread and gives every frame straight back
// through the owner's free routine, logged as dropped.

#include "foundation/logger.h"
#include "tunnel/tunnelMsg.h"

// Where the proxy returns the blocks it was handed.
class tunnelMsgOwner {
public:
    virtual void msg_free(tunnelMsg *message) = 0;

protected:
    ~tunnelMsgOwner() = default;
};

class dnsProxy {
public:
    virtual ~dnsProxy() = default;

    void set_owner(tunnelMsgOwner *owner) { owner_ = owner; }
    virtual bool start() { return true; }
    virtual void stop() {}
    virtual void wait_stop() {}
    // Takes the block over, always.
    virtual void add_dns_msg_to_queue(tunnelMsg *message)
    {
        OLOG(LL_O, LM_DNS, "dns frame dropped (%u bytes): no DNS proxy", message->frame_len);
        if (owner_ != nullptr)
            owner_->msg_free(message);
    }

protected:
    tunnelMsgOwner *owner_ = nullptr;
};
