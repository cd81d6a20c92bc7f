#include "ctlsocket/tubeSlots.h"

#include "ctlsocket/tubeMessage.h"
#include "ctlsocket/uiAccess.h"

namespace {

bool idle(const tubeSlotView &s, uint64_t now)
{
    return s.quiet && now - s.last_request_ms >= TUBE_IDLE_MS;
}

// The slot idle longest among those `take` accepts, or -1.
template <typename Fn>
int idle_longest(const tubeSlotView *slots, int count, Fn take)
{
    int pick = -1;
    for (int i = 0; i < count; ++i)
        if (slots[i].used && take(slots[i]) &&
            (pick < 0 || slots[i].last_request_ms < slots[pick].last_request_ms))
            pick = i;
    return pick;
}

} // namespace

int tube_slots_held(const tubeSlotView *slots, int count, uint32_t uid)
{
    int held = 0;
    for (int i = 0; i < count; ++i)
        held += slots[i].used && uid != 0 && slots[i].uid == uid;
    return held;
}

bool tube_refused_at_share(const tubeSlotView *slots, int count, uint32_t uid, uint64_t now_ms)
{
    if (uid == 0 || tube_slots_held(slots, count, uid) < TUBE_SLOTS_PER_USER)
        return false;
    for (int i = 0; i < count; ++i)
        if (slots[i].used && slots[i].uid == uid && (slots[i].is_operator || idle(slots[i], now_ms)))
            return false;
    return true;
}

tubeSlotPick tube_pick_slot(const tubeSlotView *slots, int count, uint32_t uid, bool is_operator,
                            uint64_t now_ms)
{
    tubeSlotPick pick;
    // At its share a user makes room only among its own connections: an
    // operator's oldest, else one idle long enough.
    if (tube_slots_held(slots, count, uid) >= TUBE_SLOTS_PER_USER) {
        pick.slot = idle_longest(slots, count, [&](const tubeSlotView &s) {
            return s.uid == uid && (is_operator || idle(s, now_ms));
        });
        pick.reason = pick.slot < 0 ? TUBE_SLOT_REFUSED : TUBE_SLOT_OWN;
        return pick;
    }
    for (int i = 0; i < count; ++i)
        if (!slots[i].used) {
            pick.slot = i;
            pick.reason = TUBE_SLOT_FREE;
            return pick;
        }
    if (!is_operator) {
        pick.slot = idle_longest(slots, count,
                                 [&](const tubeSlotView &s) { return !s.is_operator && idle(s, now_ms); });
        pick.reason = pick.slot < 0 ? TUBE_SLOT_REFUSED : TUBE_SLOT_IDLE;
        return pick;
    }
    pick.slot = idle_longest(slots, count, [](const tubeSlotView &s) { return !s.is_operator; });
    if (pick.slot >= 0) {
        pick.reason = TUBE_SLOT_OUTSIDER;
        return pick;
    }
    // Every slot an operator's: the uid holding the most gives up its
    // connection idle longest; root keeps one whatever it holds.
    int most = 0;
    for (int i = 0; i < count; ++i) {
        const int held = slots[i].uid == 0 ? 0 : tube_slots_held(slots, count, slots[i].uid);
        if (slots[i].used && held > most)
            most = held;
    }
    int root_held = 0;
    for (int i = 0; i < count; ++i)
        root_held += slots[i].used && slots[i].uid == 0;
    // Root beyond its reserve counts as any uid, for others: root's own new
    // connection never closes another of root's (with every slot root's, it
    // is refused, as any sixth connection).
    if (uid != 0 && root_held - 1 > most)
        most = root_held - 1;
    pick.slot = idle_longest(slots, count, [&](const tubeSlotView &s) {
        if (s.uid == 0)
            return uid != 0 && root_held > 1 && root_held - 1 >= most;
        return tube_slots_held(slots, count, s.uid) >= most;
    });
    pick.reason = pick.slot < 0 ? TUBE_SLOT_REFUSED : TUBE_SLOT_OPERATOR;
    return pick;
}

const char *tube_slot_reason_text(tubeSlotReason reason)
{
    switch (reason) {
    case TUBE_SLOT_FREE:
        return "free";
    case TUBE_SLOT_OWN:
        return "the user's own, at its share";
    case TUBE_SLOT_OUTSIDER:
        return "taken for an operator";
    case TUBE_SLOT_OPERATOR:
        return "taken for an operator from the operator holding the most";
    case TUBE_SLOT_IDLE:
        return "idle";
    case TUBE_SLOT_REFUSED:
        break;
    }
    return "refused";
}
