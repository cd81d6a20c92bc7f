/*
 * Connects to an AS and runs the two handshake steps, going round until a step gives a final
 * result or a cancel is seen. A round first picks its target: the address left by a redirect, or
 * else the first candidate that accepts a connection. Step 1 then runs on that socket, and its
 * result decides between step 2, a short pause, the growing wait, a redirect and giving up. The
 * wait, the redirect count and the DNS try number are kept across rounds, while the address family
 * starts afresh in each.
 */
#include "control/asAuthLoop.h"

#include <arpa/inet.h>

#include "control/asCandidates.h"
#include "control/controlTimers.h"
#include "foundation/logger.h"

namespace {

constexpr uint32_t MAX_DNS_TRIES = 3;
// Redirects followed back to back; one more takes the step-1 back-off, so
// two servers that name each other cannot keep the log-on spinning.
constexpr uint32_t MAX_REDIRECTS = 3;

bool cancel_seen(asAuthHooks &hooks)
{
    if (!hooks.cancelled())
        return false;
    OLOG(LL_W, LM_AUTH, "got logon cancel signal.");
    return true;
}

// _get_auth_ip
bool get_auth_ip(asAuthHooks &hooks, const asCandidate &c, uint32_t family, ipAddress &out,
                 uint32_t &dns_tries)
{
    if (c.is_name) {
        OLOG(LL_D, LM_AUTH, "trying to parse domain : %s", c.host.c_str());
        if (!hooks.resolve(c, family, dns_tries, out)) {
            OLOG(LL_E, LM_AUTH, "can not parse domain : %s", c.host.c_str());
            // The try number starts at 1 and only a failure raises it, so lookups that keep
            // failing run with 1, 2, 3, 3 and so on. A success does not lower it.
            if (dns_tries < MAX_DNS_TRIES)
                ++dns_tries;
            return false;
        }
        OLOG(LL_D, LM_AUTH, "domain to ip: %s", ip_to_string(out).c_str());
    } else {
        out = c.address;
    }
    OLOG(LL_O, LM_AUTH, "auth ip:%s", ip_to_string(out).c_str());
    return true;
}

// _try_to_connect
bool try_to_connect(asAuthHooks &hooks, const ipAddress &address, uint16_t port, uint32_t &family)
{
    OLOG(LL_D, LM_AUTH, "connecting %s address : %s[%d]", address.family == IP_FAMILY_V4 ? "ipv4" : "ipv6",
         ip_to_string(address).c_str(), ntohs(port));
    bool unreachable = false;
    if (hooks.connect(address, port, unreachable))
        return true;
    OLOG(LL_D, LM_AUTH, "can not connect to service");
    // Only an unreachable address switches the family; after any other failure it stays. With IPv4
    // unreachable, the candidate walk skips further IPv4 addresses and goes on with the IPv6 ones.
    if (unreachable)
        family = address.family != IP_FAMILY_V4 ? IP_FAMILY_V4 : IP_FAMILY_V6;
    return false;
}

} // namespace

void as_wait_retry(asAuthHooks &hooks, daemonClock &clock, uint32_t &d, bool &cancelled)
{
    const uint64_t t0 = clock.now();
    // The back-off is for a server that is there and failing; a link that
    // comes back ends it, as it ends the reconnect's.
    bool uplink_lost = !hooks.uplink_present();
    for (;;) {
        // Tested before the delay, so a cancel or stop is reported even when d is 0. The flag is
        // only raised here, never cleared, so the caller must pass it in as false.
        if (hooks.cancelled() || hooks.stopped()) {
            cancelled = true;
            break;
        }
        if (d == 0 || d > controlTimers::AS_BACKOFF_MAX_S)
            break;
        clock.sleep_for(controlTimers::AS_BACKOFF_TICK_MS);
        // The end is reckoned from t0 and not by counting ticks, so sleeps that overrun do not add
        // up.
        if (clock.now() >= controlTimers::as_backoff_deadline(t0, d))
            break;
        const bool up = hooks.uplink_present();
        if (uplink_lost && up) {
            OLOG(LL_I, LM_AUTH, "default route back, log on now.");
            break;
        }
        // A loss seen at any tick is remembered. Up, down, up ends the wait at the third reading,
        // while a link that stays up throughout waits the full time.
        uplink_lost = uplink_lost || !up;
    }
    // Reached on every way out, so the next wait is longer even when this one was cut short.
    d = controlTimers::as_next_backoff(d);
}

int as_auth_loop(const std::vector<asCandidate> &candidates, asAuthHooks &hooks, daemonClock &clock)
{
    OLOG(LL_D, LM_AUTH, "server authentication begin.");
    uint32_t delay = controlTimers::AS_BACKOFF_FIRST_S, dns_tries = 1;
    uint32_t redirects = 0;
    ipAddress pending{};
    uint16_t pending_port = 0;
    ipAddress connected{};
    uint16_t connected_port = 0;
    for (;;) {
        if (cancel_seen(hooks))
            return LR_CANCELLED;
        bool up = false;
        uint32_t family = 0;
        if (ip_is_valid(pending)) {
            family = pending.family;
            // An unreachable target may switch family here, but that has no effect on the next
            // walk, because family is declared anew in each round.
            if (!try_to_connect(hooks, pending, pending_port, family)) {
                // A target that does not answer ends the chain of redirects:
                // the servers are asked again from the start, and only
                // redirects followed back to back count toward the back-off.
                pending = {};
                redirects = 0;
                clock.sleep_for(controlTimers::AS_RETRY_PAUSE_MS);
                continue;
            }
            connected = pending;
            connected_port = pending_port;
            up = true;
        } else {
            for (const asCandidate &c : candidates) {
                if (cancel_seen(hooks))
                    return LR_CANCELLED;
                // Once an address has been tried, only addresses of the current family are
                // considered. Names are exempt, since resolve is told which family to look for.
                if (!c.is_name && family != 0 && c.address.family != family)
                    continue;
                ipAddress a{};
                if (!get_auth_ip(hooks, c, family, a, dns_tries) || !ip_is_valid(a))
                    continue;
                if (cancel_seen(hooks))
                    return LR_CANCELLED;
                family = a.family;
                if (try_to_connect(hooks, a, c.port, family)) {
                    connected = a;
                    connected_port = c.port;
                    up = true;
                    break;
                }
            }
        }
        if (cancel_seen(hooks))
            return LR_CANCELLED;
        // Also reached when every candidate was skipped or failed to resolve, so the pause keeps
        // such rounds from spinning.
        if (!up) {
            OLOG(LL_D, LM_AUTH, "retry after 1 seconds.");
            pending = {};
            clock.sleep_for(controlTimers::AS_RETRY_PAUSE_MS);
            continue;
        }
        hooks.set_auth_step(2);
        asCandidate redirect;
        int r = hooks.step1(redirect);
        asStep1Action action = as_step1_action(r);
        if (action == AS_STEP1_CONTINUE)
            break;
        if (action == AS_STEP1_RETRY_NOW || action == AS_STEP1_BACK_OFF) {
            pending = {};
            redirects = 0;
            if (action == AS_STEP1_BACK_OFF) {
                OLOG(LL_D, LM_AUTH, "retry after %d seconds.", delay);
                bool stop = false;
                as_wait_retry(hooks, clock, delay, stop);
                if (stop) {
                    OLOG(LL_I, LM_AUTH, "AS AUTH %s.", "FAIL");
                    return LR_CANCELLED;
                }
            } else {
                OLOG(LL_D, LM_AUTH, "retry after 1 seconds.");
                clock.sleep_for(controlTimers::AS_RETRY_PAUSE_MS);
            }
            continue;
        }
        // The count rises only for a redirect, as the action is tested first. Redirects 1, 2 and 3
        // are followed; the fourth makes the count 4, which is over the limit, and takes the
        // growing wait.
        if (action == AS_STEP1_FOLLOW && ++redirects > MAX_REDIRECTS) {
            OLOG(LL_W, LM_AUTH, "redirected %d times in a row, retry after %d seconds.",
                 int(MAX_REDIRECTS + 1), int(delay));
            redirects = 0;
            pending = {};
            bool stop = false;
            as_wait_retry(hooks, clock, delay, stop);
            if (stop) {
                OLOG(LL_I, LM_AUTH, "AS AUTH %s.", "FAIL");
                return LR_CANCELLED;
            }
            continue;
        }
        if (action == AS_STEP1_FOLLOW) {
            // Only a target given as an address is followed.
            pending = redirect.is_name ? ipAddress{} : redirect.address;
            // After a redirect to a name, pending is not valid, so the next round walks the
            // candidates and ignores this port. The redirect still counts.
            pending_port = redirect.port;
            continue;
        }
        OLOG(LL_I, LM_AUTH, "AS AUTH %s.", "FAIL");
        return r;
    }
    // Stored before step 2, so the address stays recorded even if step 2 fails or a cancel
    // follows.
    hooks.store_connected(connected, connected_port);
    if (cancel_seen(hooks))
        return LR_CANCELLED;
    hooks.set_auth_step(3);
    int r = hooks.step2();
    // A cancel that arrives during step 2 wins over its result, even over success.
    if (cancel_seen(hooks))
        return LR_CANCELLED;
    OLOG(LL_I, LM_AUTH, "AS AUTH %s.", r == 0 ? "SUCC" : "FAIL");
    return r;
}
