#pragma once
// What the tunnel reads of the control plane's state for every packet,
// beside its routes and SAs (tables of their own): the internet exits in
// their order, the smart-node and direct-link switches, and the devices a
// direct link may be tried to, each with the time of its last attempt. The
// control plane publishes a new set whole whenever one of them changes; the
// frame path reads the set it holds without a lock (snapshotCell.h).
//
// The attempt rule is the tunnel's own, on the monotonic clock: a frame
// through the gateway to a device may start a direct-link attempt when the
// device is known, its direct links are not disabled, and its last attempt
// is 10 s old or more. The attempt times carry over from one set to the
// next for the devices both name.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "foundation/ipAddress.h"
#include "foundation/snapshotCell.h"
#include "foundation/tableKeys.h"

// The last direct-link attempt to one device (ms on the tunnel's clock;
// NEVER_TRIED before the first).
struct peerAttempt {
    static constexpr uint64_t NEVER_TRIED = ~uint64_t(0);
    std::atomic<uint64_t> last_ms{NEVER_TRIED};
};

struct tunnelTableSet {
    std::vector<ipAddress> exits; // the selected internet exits, in order
    bool smartnode = false;
    bool dlt = false; // the account's direct-link switch
    // Devices a direct link may be tried to (known, not disabled).
    std::unordered_map<ipAddress, std::shared_ptr<peerAttempt>, vipHash, vipEqual> peers;
};

// The control plane's side of a publish: what the set is made of.
struct tunnelTableInput {
    std::vector<ipAddress> exits;
    bool smartnode = false;
    bool dlt = false;
    std::vector<ipAddress> peers; // devices known and not disabled
};

class tunnelTables {
public:
    // Milliseconds between two attempts to one device.
    static constexpr uint64_t ATTEMPT_GAP_MS = 10000;

    // The control plane: the new set replaces the current one whole.
    void publish(const tunnelTableInput &in);
    // The packet path: the calling thread's current set.
    const tunnelTableSet &read() const { return cell_.read(); }

    // For a frame through the gateway to `vip` at `now_ms`: true when the
    // set allows a direct-link attempt now; the attempt time is then set.
    static bool attempt_due(const tunnelTableSet &set, const ipAddress &vip, uint64_t now_ms);

private:
    std::mutex publish_mutex_; // one publish at a time (the carry-over)
    snapshotCell<tunnelTableSet> cell_;
};
