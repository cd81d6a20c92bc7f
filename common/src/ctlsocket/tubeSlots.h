#pragma once
// Who gets a client slot of the control socket. Five slots are shared out so
// that no user, operator or not, keeps another out:
//   - a user other than root holds at most TUBE_SLOTS_PER_USER at once;
//   - root is refused only when every slot is root's already, and its one
//     connection is never taken by another (its reserve);
//   - with every slot taken, an operator takes a slot of a user outside the
//     operator group (the one idle longest); with none left, the one idle
//     longest of the operator uid that holds the most (never root's last);
//   - a user outside the group takes only a slot idle for TUBE_IDLE_MS of
//     another user outside it, never an operator's.

#include <cstdint>

struct tubeSlotView {
    bool used = false;
    uint32_t uid = UINT32_MAX;
    bool is_operator = false;
    uint64_t last_request_ms = 0;
    bool quiet = false; // no command of it running or waiting: may count as idle
};

enum tubeSlotReason : uint8_t {
    TUBE_SLOT_REFUSED,  // no slot: the connection is closed
    TUBE_SLOT_FREE,     // a free slot
    TUBE_SLOT_OWN,      // the user's own, at its share: its connection idle longest
    TUBE_SLOT_OUTSIDER, // taken from a user outside the group, for an operator
    TUBE_SLOT_OPERATOR, // taken from the operator uid holding the most
    TUBE_SLOT_IDLE,     // another's connection idle long enough
};

struct tubeSlotPick {
    int slot = -1;
    tubeSlotReason reason = TUBE_SLOT_REFUSED;
};

// Slots of `uid` in the table (root's are not counted: root has no share).
int tube_slots_held(const tubeSlotView *slots, int count, uint32_t uid);

// Whether a new connection of `uid` is refused before anything more is
// learnt of it (no group is looked up): a user other than root at its share
// whose connections are all outside the group and none idle long enough.
bool tube_refused_at_share(const tubeSlotView *slots, int count, uint32_t uid, uint64_t now_ms);

// The slot a new connection of (`uid`, `is_operator`) takes at `now_ms`.
tubeSlotPick tube_pick_slot(const tubeSlotView *slots, int count, uint32_t uid, bool is_operator,
                            uint64_t now_ms);

// The words of a reason for the log.
const char *tube_slot_reason_text(tubeSlotReason reason);
