#pragma once
// Every peer-link message against every path it can come by, and what it
// may change: one table, consulted once as a datagram enters the worker.
//
// A peer's own path is the gateway tunnel or the peer's own link SA, with
// the peer's vip as the inner source (what the gateway lets through, or
// what the peer's link key sealed). Plain UDP on the gateway socket comes
// from an address that nothing has proven yet, whatever that address is (a
// vip can be forged on a LAN with no reverse-path filter). Anything else (a
// tunnel frame whose inner source is another device than the header names,
// a frame under a third device's link SA) is dropped.
//
// Plain UDP changes no link state but through a proof that verifies: an
// auth request (version 2), the return-routability challenge and its answer
// (which travel as auth response and auth request), and a version-1 probe
// reply only from an address the device record or a proven exchange
// confirmed.
#include <cstdint>

// Where a datagram came from, as far as the peer its header names goes.
enum class dlkOrigin : uint8_t {
    own_tunnel, // out of the gateway tunnel, inner source = the peer's vip
    own_link,   // under the peer's own link SA, inner source = the peer's vip
    plain,      // plain UDP from an address not yet proven
    other,      // a path of some other device
};

enum class dlkAllowed : uint8_t {
    drop,   // dropped and counted
    handle, // the handler runs
    proven, // the handler runs, and changes nothing unless its proof verifies
};

struct dlkIntakeRule {
    uint8_t version; // head version 1 or 2 (every other value reads as 2)
    uint16_t type;
    const char *name;
    dlkAllowed tunnel, link, plain;
};

// The rule of a message (null for a type the version does not have).
const dlkIntakeRule *dlk_intake_rule(uint8_t version, uint16_t type);
// What a message may do coming from there.
dlkAllowed dlk_intake_allowed(uint8_t version, uint16_t type, dlkOrigin origin);
