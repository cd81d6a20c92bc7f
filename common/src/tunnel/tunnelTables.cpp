/*
 * Builds each new table set from the control plane's input and rations direct-link attempts per
 * device through time stamps that successive sets share.
 */
#include "tunnel/tunnelTables.h"

void tunnelTables::publish(const tunnelTableInput &in)
{
    std::lock_guard<std::mutex> g(publish_mutex_);
    const std::shared_ptr<const tunnelTableSet> old = cell_.current();
    auto next = std::make_shared<tunnelTableSet>();
    next->exits = in.exits;
    next->smartnode = in.smartnode;
    next->dlt = in.dlt;
    for (const ipAddress &vip : in.peers) {
        auto it = old->peers.find(vip);
        // Sharing the object rather than copying its time lets an attempt made through the old set
        // still count in the new one.
        next->peers.emplace(vip, it != old->peers.end() ? it->second : std::make_shared<peerAttempt>());
    }
    cell_.publish(std::move(next));
}

bool tunnelTables::attempt_due(const tunnelTableSet &set, const ipAddress &vip, uint64_t now_ms)
{
    auto it = set.peers.find(vip);
    if (it == set.peers.end())
        return false;
    std::atomic<uint64_t> &last = it->second->last_ms;
    // NEVER_TRIED needs its own test below: at now_ms 500 the subtraction wraps to 501, under the
    // gap.
    uint64_t seen = last.load(std::memory_order_relaxed);
    // Another thread that set it first made the attempt.
    while (seen == peerAttempt::NEVER_TRIED || now_ms - seen >= ATTEMPT_GAP_MS) {
        if (last.compare_exchange_weak(seen, now_ms, std::memory_order_relaxed))
            return true;
    }
    return false;
}
