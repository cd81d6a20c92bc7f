// The upstream DNS servers with the virtual-address test, and the speed
// history of the tunnel links.
#include <sys/time.h>

#include "control/dataCenter.h"
#include "os/dnsHelper.h"

namespace {

bool in_loopback_v4(const ipAddress &a)
{
    return a.family == IP_FAMILY_V4 && a.addr[0] == 127;
}

} // namespace

bool dataCenter::is_virtual_address(const ipAddress &a)
{
    if (!ip_is_valid(a))
        return false;
    // The virtual gateway is tested by itself first, so it counts as virtual whatever the network
    // table holds.
    if (ipAddress::equal(a, get_virtual_gateway()))
        return true;
    uint32_t flag = 0;
    // Being found is not enough; the entry's flag must also be 1.
    return vnetworks::lookup(vnet_, a, nullptr, &flag) && flag == 1;
}

bool dataCenter::has_virtual_address(const std::string &list)
{
    std::vector<ipAddress> servers;
    parse_ip_list(list, servers);
    for (const ipAddress &a : servers)
        if (is_virtual_address(a))
            return true;
    return false;
}

void dataCenter::set_dns_servers(const std::string &list)
{
    std::vector<ipAddress> servers;
    // An empty argument falls back to the usable DNS text.
    parse_ip_list(list.empty() ? get_usable_dns() : list, servers);
    std::vector<ipAddress> kept;
    kept.reserve(servers.size());
    for (const ipAddress &a : servers)
        if (!is_virtual_address(a) && !in_loopback_v4(a))
            kept.push_back(a);
    set_upstream_dns(std::move(kept));
}

void dataCenter::add_speed_sample(speedRing &ring, uint64_t rx_bytes, uint64_t tx_bytes, uint32_t delay)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Widened to 64 bits before multiplying; 12 s and 345678 us give 12345 ms.
    const uint64_t now_ms = uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
    add_speed_sample(ring, rx_bytes, tx_bytes, delay, now_ms);
}

void dataCenter::add_speed_sample(speedRing &ring, uint64_t rx_bytes, uint64_t tx_bytes, uint32_t delay,
                                  uint64_t now_ms)
{
    // Takes the time from the caller, so samples can be added without reading the clock.
    ring.add_sample(now_ms, rx_bytes, tx_bytes, delay);
}

void dataCenter::get_speed_history(speedRing &ring, FJson &reply)
{
    const std::vector<speedSample> samples = ring.history();
    if (samples.empty()) {
        // Without samples the three keys are still present, but hold a default FJson instead of an
        // array.
        reply["rx"] = FJson();
        reply["tx"] = FJson();
        reply["delay"] = FJson();
        return;
    }
    FJson rx(JT_ARRAY), tx(JT_ARRAY), delay(JT_ARRAY);
    // The arrays grow in step, so the same index in each belongs to one sample.
    for (const speedSample &s : samples) {
        rx.push_back(FJson(s.rx_rate));
        tx.push_back(FJson(s.tx_rate));
        delay.push_back(FJson(s.delay));
    }
    reply["rx"] = rx;
    reply["tx"] = tx;
    reply["delay"] = delay;
}
