#include "tunnel/dlkIntake.h"

#include "tunnel/dltPacket.h"

namespace {

constexpr dlkAllowed D = dlkAllowed::drop;
constexpr dlkAllowed H = dlkAllowed::handle;
constexpr dlkAllowed P = dlkAllowed::proven;

// clang-format off
const dlkIntakeRule RULES[] = {
    //  version type                              name                                tunnel link plain
    // Notifies travel to the peer's vip, through the tunnel (or, sent direct
    // to the vip, under the link SA): never plain.
    {2, DNCN_NOTIFY_REQUEST,              "DNCN_NOTIFY_REQUEST",              H, H, D},
    {2, DNCN_NOTIFY_RESPONSE,             "DNCN_NOTIFY_RESPONSE",             H, H, D},
    // Auth requests go to the peer's link addresses, never to a vip; the
    // proof-back of a challenge is one too.
    {2, DNCN_AUTH_REQUEST,                "DNCN_AUTH_REQUEST",                D, D, P},
    // The answer through the tunnel builds the TX side; plain, it is the
    // responder's challenge, answered only when its proof verifies.
    {2, DNCN_AUTH_RESPONSE,               "DNCN_AUTH_RESPONSE",               H, D, P},
    {2, DNCN_BROKEN,                      "DNCN_BROKEN",                      H, H, D},
    {2, DNCN_DISABLE,                     "DNCN_DISABLE",                     H, H, D},
    // The echo tests the direct path: it counts only under the link SA.
    {2, DNCN_TX_KEEPALIVE_ECHO,           "DNCN_TX_KEEPALIVE_ECHO",           D, H, D},
    {2, DNCN_TX_KEEPALIVE_REPLY,          "DNCN_TX_KEEPALIVE_REPLY",          H, H, D},
    {2, DNCN_HOLE_FOR_PEER_TX_LINK_BUILD, "DNCN_HOLE_FOR_PEER_TX_LINK_BUILD", H, H, D},
    // Version 1: the probe goes to the vip; its reply comes plain from the
    // peer's address and counts only from a confirmed one; keys, auth
    // values and tear-downs only by the peer's own path.
    {1, DLT_OLD_PROBE,                    "probe",                            H, H, D},
    {1, DLT_OLD_PROBE_REPLY,              "probe reply",                      H, H, P},
    {1, DLT_OLD_PUB_KEY,                  "public key",                       H, H, D},
    {1, DLT_OLD_AUTH,                     "auth",                             H, H, D},
    {1, DLT_OLD_HOLE_KEEPALIVE,           "hole keepalive",                   H, H, D},
    {1, DLT_OLD_LINK_DOWN,                "link down",                        H, H, D},
    {1, DLT_OLD_DISABLED,                 "disabled signal",                  H, H, D},
};
// clang-format on

} // namespace

const dlkIntakeRule *dlk_intake_rule(uint8_t version, uint16_t type)
{
    const uint8_t v = version == DLT_HEAD_VERSION_OLD ? DLT_HEAD_VERSION_OLD : DLT_HEAD_VERSION_NEW;
    for (const dlkIntakeRule &r : RULES)
        if (r.version == v && r.type == type)
            return &r;
    return nullptr;
}

dlkAllowed dlk_intake_allowed(uint8_t version, uint16_t type, dlkOrigin origin)
{
    const dlkIntakeRule *r = dlk_intake_rule(version, type);
    if (!r)
        return dlkAllowed::drop;
    switch (origin) {
    case dlkOrigin::own_tunnel:
        return r->tunnel;
    case dlkOrigin::own_link:
        return r->link;
    case dlkOrigin::plain:
        return r->plain;
    case dlkOrigin::other:
        break;
    }
    return dlkAllowed::drop;
}
