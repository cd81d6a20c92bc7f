/*
 * Serves the OS layer's questions from fields a test fills in beforehand, and keeps what that
 * layer reports back for the test to read. Settings are plain fields, to be set before other
 * threads use the object. The cancel flag and the change counter are atomic, and the DNS lists
 * have a mutex, so these can be used while the code under test runs.
 */
#pragma once
// A plain context for an OS interface under test: fields in place of the
// daemon's central state, one object per test.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ipAddress.h"
#include "os/osContext.h"

struct plainOsContext : osContext {
    // Not owned; paths() gives null until a test sets it.
    localtionDefsBase *defs = nullptr;
    std::string tun = "";
    bool tun_is_open = false;
    ipAddress own_vip{};
    ipAddress vgateway{};
    uint32_t family = IP_FAMILY_V4;
    ipAddress as_v4{};
    ipAddress as_v6{};
    ipAddress gateway{};
    std::vector<ipAddress> dns;
    std::vector<std::pair<ipAddress, ipAddress>> virtual_nets; // (network, mask), IPv4
    bool takeover = true;
    bool protect = true;
    bool exit = false;
    std::atomic<bool> cancel{false};
    std::atomic<int> network_changes{0};
    std::mutex lists_mutex;
    std::string local_list;  // lists_mutex
    std::string usable_list; // lists_mutex
    std::string partner, app;

    localtionDefsBase *paths() override { return defs; }
    std::string tun_name() override { return tun; }
    bool tun_open() override { return tun_is_open; }
    ipAddress vip() override { return own_vip; }
    ipAddress virtual_gateway() override { return vgateway; }
    uint32_t as_family() override { return family; }
    // Each value other than IP_FAMILY_V6 gets the IPv4 address.
    ipAddress as_address(uint32_t f) override { return f == IP_FAMILY_V6 ? as_v6 : as_v4; }
    ipAddress gateway_address() override { return gateway; }
    std::vector<ipAddress> upstream_dns() override { return dns; }
    bool is_virtual_address(const ipAddress &a) override
    {
        if (a.family == IP_FAMILY_NONE)
            return false;
        if (ipAddress::equal(a, own_vip) || ipAddress::equal(a, vgateway))
            return true;
        for (const auto &n : virtual_nets) {
            if (a.family == IP_FAMILY_V4 && ip_in_subnet(a, n.first, n.second))
                return true;
        }
        return false;
    }
    bool dns_takeover() override { return takeover; }
    bool fixed_protect() override { return protect; }
    bool exit_wanted() override { return exit; }
    void set_dns_lists(const std::string &local, const std::string &usable) override
    {
        // Both lists change under one lock, so a reader holding it never sees a new one beside an
        // old one.
        std::lock_guard<std::mutex> g(lists_mutex);
        local_list = local;
        usable_list = usable;
    }
    std::string local_dns() override
    {
        std::lock_guard<std::mutex> g(lists_mutex);
        return local_list;
    }
    const std::atomic<bool> *cancel_flag() override { return &cancel; }
    void network_changed() override { ++network_changes; }
    void set_ids(const std::string &p, const std::string &a) override
    {
        partner = p;
        app = a;
    }
};
