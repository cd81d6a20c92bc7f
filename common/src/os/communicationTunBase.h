#pragma once
// Portable interface of the tunnel device: a socket object whose descriptor
// is the device. The rest of the daemon handles tunnel traffic as frames: a
// 14-byte Ethernet-style header (filled by the callers) followed by the IP
// packet. Virtual operations are declared in their fixed slot order.

#include <cstdint>
#include <string>

#include "os/communication.h"

// Frame layout at this interface.
constexpr uint32_t TUN_FRAME_HEADER = 14;    // Ethernet-style header in front of the packet
constexpr uint32_t TUN_READ_ROOM = 1500;     // room for the IP packet when reading
constexpr uint32_t TUN_FRAME_ETHERTYPE = 12; // offset of the EtherType in the header
constexpr uint16_t TUN_ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t TUN_ETHERTYPE_IPV6 = 0x86DD;

// Result of open() when no device could be opened.
constexpr int TUN_OPEN_FAILED = 17;

// What ended a wait_beside: the device, the other descriptor, a nudge (any
// of them may be set together).
struct tunWake {
    bool device = false;
    bool beside = false;
    bool nudged = false;
};

class communicationTunBase : public communicationBase {
public:
    communicationTunBase() = default;

    // ---- virtual operations, in slot order ----
    ~communicationTunBase() override; // 0, 1
    virtual int open();               // 2: 0, or 17
    virtual commResult wait_readable(bool for_read, waitTimeout timeout, int descriptor,
                                     const stopFlag *outside_stop);  // 3: ok, timeout, error (also stopped)
    virtual int read_message(uint8_t *frame, uint32_t &length);      // 4: 0 or 1
    virtual int reserved_read();                                     // 5: returns 1
    virtual int send_message(const uint8_t *frame, uint32_t length); // 6: 0 or 1
    virtual int reserved_send();                                     // 7: returns 1
    virtual std::string get_tun_name();                              // 8
    virtual void close();                                            // 9
    virtual bool is_open();                                          // 10
    // Writes `count` frames in order (each as send_message would), setting
    // ok[i] for each; a device may write several in one call.
    virtual void send_messages(const uint8_t *const *frames, const uint32_t *lengths, bool *ok,
                               uint32_t count); // 11
    // Whether end_waits ends a wait_readable in progress: a reader may then
    // wait without a time-out. A device that cannot is looked at in slices.
    virtual bool can_end_waits() const { return false; } // 12
    // Ends the wait_readable in progress and every later one (error) until
    // the next open.
    virtual void end_waits() {} // 13
    // Whether wait_beside and nudge work on this device.
    virtual bool can_wait_beside() const { return false; } // 14
    // A read wait with no time-out, as wait_readable's, that also ends for
    // input (or a hang-up) on `beside` (null: none) and at a nudge: ok with
    // `woke` saying which, error at end_waits or a failure.
    virtual commResult wait_beside(communicationBase *beside, tunWake &woke); // 15
    // Ends the wait_beside in progress, or else the next one, once.
    virtual void nudge() {} // 16

protected:
    std::string name_; // the base's name text, empty after construction
};
