// Who gets a control-socket slot when a new connection comes: the table of
// slots held by root, one, two and three operator uids and users outside
// the group, and a new connection of each kind.

#include "ctlsocket/tubeSlots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctlsocket/tubeMessage.h"

namespace {

constexpr uint32_t ROOT = 0, A = 1001, B = 1002, C = 1003, D = 1004, N1 = 65534, N2 = 65533, N3 = 65532;
constexpr uint64_t NOW = 1000000;
constexpr uint64_t IDLE = NOW - TUBE_IDLE_MS; // idle long enough

struct slot {
    uint32_t uid;
    uint64_t last; // its last request
};

bool is_operator(uint32_t uid)
{
    return uid == ROOT || (uid >= A && uid <= D);
}

std::vector<tubeSlotView> table(std::initializer_list<slot> slots)
{
    std::vector<tubeSlotView> views(TUBE_CLIENT_SLOTS);
    size_t i = 0;
    for (const slot &s : slots) {
        views[i].used = s.uid != UINT32_MAX;
        views[i].uid = s.uid;
        views[i].is_operator = is_operator(s.uid);
        views[i].last_request_ms = s.last;
        views[i].quiet = true;
        ++i;
    }
    return views;
}

constexpr slot FREE{UINT32_MAX, 0};

} // namespace

TEST(tubeSlots, NewConnectionOfEachKind)
{
    struct row {
        const char *what;
        std::vector<tubeSlotView> slots;
        uint32_t uid;
        int slot;
        tubeSlotReason reason;
    } rows[] = {
        // A free slot for anyone below its share.
        {"free slot", table({{A, NOW}, FREE, {N1, NOW}, {N1, NOW}, FREE}), B, 1, TUBE_SLOT_FREE},
        {"outsider at its share", table({{A, NOW}, FREE, {N1, NOW}, {N1, NOW}, FREE}), N1, -1,
         TUBE_SLOT_REFUSED},
        {"outsider at its share, one idle", table({{A, NOW}, FREE, {N1, IDLE}, {N1, NOW}, FREE}), N1, 2,
         TUBE_SLOT_OWN},
        // One operator uid, the rest outsiders.
        {"one operator uid: another operator takes the outsider's idle longest",
         table({{A, NOW}, {A, NOW}, {N1, NOW - 5}, {N1, NOW - 9}, {N2, NOW - 7}}), B, 3, TUBE_SLOT_OUTSIDER},
        {"one operator uid: root too",
         table({{A, NOW}, {A, NOW}, {N1, NOW - 5}, {N1, NOW - 9}, {N2, NOW - 7}}), ROOT, 3,
         TUBE_SLOT_OUTSIDER},
        {"one operator uid at its share: its own oldest",
         table({{A, NOW - 1}, {A, NOW - 2}, {N1, NOW - 5}, {N1, NOW - 9}, {N2, NOW - 7}}), A, 1,
         TUBE_SLOT_OWN},
        {"one operator uid: an outsider takes no busy slot",
         table({{A, NOW}, {A, NOW}, {N1, NOW - 5}, {N1, NOW - 9}, {N2, NOW - 7}}), N3, -1, TUBE_SLOT_REFUSED},
        {"one operator uid: an outsider takes an idle outsider's",
         table({{A, IDLE - 9}, {A, NOW}, {N1, NOW - 5}, {N1, IDLE}, {N2, NOW - 7}}), N3, 3, TUBE_SLOT_IDLE},
        // Two operator uids and root: root keeps its one.
        {"two operator uids and root: the oldest of the uids holding two",
         table({{ROOT, NOW - 99}, {A, NOW - 3}, {A, NOW - 8}, {B, NOW - 5}, {B, NOW - 6}}), C, 2,
         TUBE_SLOT_OPERATOR},
        {"two operator uids and root: root",
         table({{ROOT, NOW - 99}, {A, NOW - 3}, {A, NOW - 8}, {B, NOW - 5}, {B, NOW - 6}}), ROOT, 2,
         TUBE_SLOT_OPERATOR},
        {"two operator uids and root: an outsider",
         table({{ROOT, IDLE}, {A, IDLE}, {A, IDLE}, {B, IDLE}, {B, IDLE}}), N1, -1, TUBE_SLOT_REFUSED},
        // Three operator uids: the ones holding two give way, never the one
        // holding one.
        {"three operator uids: a fourth",
         table({{A, NOW - 3}, {A, NOW - 4}, {B, NOW - 5}, {B, NOW - 2}, {C, NOW - 99}}), D, 2,
         TUBE_SLOT_OPERATOR},
        {"three operator uids: the one holding one",
         table({{A, NOW - 3}, {A, NOW - 4}, {B, NOW - 5}, {B, NOW - 2}, {C, NOW - 99}}), C, 2,
         TUBE_SLOT_OPERATOR},
        {"three operator uids: root",
         table({{A, NOW - 3}, {A, NOW - 4}, {B, NOW - 5}, {B, NOW - 2}, {C, NOW - 99}}), ROOT, 2,
         TUBE_SLOT_OPERATOR},
        // Root holding three and an operator two (the lock-out before):
        // another operator and root are served.
        {"root three, A two: B",
         table({{ROOT, NOW - 1}, {ROOT, NOW - 2}, {ROOT, NOW - 3}, {A, NOW - 4}, {A, NOW - 5}}), B, 4,
         TUBE_SLOT_OPERATOR},
        {"root three, A two: root",
         table({{ROOT, NOW - 1}, {ROOT, NOW - 2}, {ROOT, NOW - 3}, {A, NOW - 4}, {A, NOW - 5}}), ROOT, 4,
         TUBE_SLOT_OPERATOR},
        {"root five: an operator takes root's oldest",
         table({{ROOT, NOW - 1}, {ROOT, NOW - 2}, {ROOT, NOW - 3}, {ROOT, NOW - 4}, {ROOT, NOW - 5}}), A, 4,
         TUBE_SLOT_OPERATOR},
        {"root five: a sixth of root's is closed",
         table({{ROOT, NOW - 1}, {ROOT, NOW - 2}, {ROOT, NOW - 3}, {ROOT, NOW - 4}, {ROOT, NOW - 5}}), ROOT,
         -1, TUBE_SLOT_REFUSED},
        {"root five: an outsider",
         table({{ROOT, IDLE}, {ROOT, IDLE}, {ROOT, IDLE}, {ROOT, IDLE}, {ROOT, IDLE}}), N1, -1,
         TUBE_SLOT_REFUSED},
    };
    for (const auto &r : rows) {
        const tubeSlotPick pick =
            tube_pick_slot(r.slots.data(), TUBE_CLIENT_SLOTS, r.uid, is_operator(r.uid), NOW);
        EXPECT_EQ(pick.slot, r.slot) << r.what;
        EXPECT_EQ(pick.reason, r.reason) << r.what;
    }
}

// A user at its share is refused before its groups are looked at, unless a
// connection of its own could make room (an operator's, or one idle).
TEST(tubeSlots, RefusedAtShareBeforeAnyLookUp)
{
    struct row {
        const char *what;
        std::vector<tubeSlotView> slots;
        uint32_t uid;
        bool refused;
    } rows[] = {
        {"outsider at its share", table({{N1, NOW}, {N1, NOW}, FREE, FREE, FREE}), N1, true},
        {"outsider below it", table({{N1, NOW}, FREE, FREE, FREE, FREE}), N1, false},
        {"outsider at its share, one idle", table({{N1, IDLE}, {N1, NOW}, FREE, FREE, FREE}), N1, false},
        {"operator at its share", table({{A, NOW}, {A, NOW}, FREE, FREE, FREE}), A, false},
        {"root", table({{ROOT, NOW}, {ROOT, NOW}, {ROOT, NOW}, FREE, FREE}), ROOT, false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(tube_refused_at_share(r.slots.data(), TUBE_CLIENT_SLOTS, r.uid, NOW), r.refused) << r.what;
}
