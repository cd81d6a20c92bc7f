#pragma once
// The daemon's answer to what the DNS proxy reads: the domain map, the
// selected internet exits and their DNS lists, the upstream servers, the
// domain-pattern list, the own addresses and the geo routes of answers.

#include <string>

#include "tunnel/dnsProxyContext.h"

class dataCenter;
class Geoip;

class controlDnsProxyContext : public dnsProxyContext {
public:
    controlDnsProxyContext(dataCenter &state, Geoip &geo) : state_(state), geo_(geo) {}

    bool lookup_domain(const std::string &name, ipAddress &address) override;
    bool lookup_srv(const std::string &name, dnsSrvRecord &srv) override;
    bool lookup_domain_name(const std::string &name, std::string &host) override;
    bool has_internet_exit() override;
    bool exit_dns(ipAddress &exit_vip, std::vector<ipAddress> &servers) override;
    std::vector<ipAddress> upstream_dns() override;
    void load_upstream_dns() override;
    uint8_t pattern_match(const std::string &name) override;
    void macs(uint8_t own[6], uint8_t vgateway[6]) override;
    ipAddress vgateway_address() override;
    uint32_t as_family() override;
    bool load_geo_table() override;
    void route_dns_answers(const uint8_t *dns, uint32_t length) override;

private:
    dataCenter &state_;
    Geoip &geo_;
    bool geo_loaded_ = false; // the proxy client worker's (its only caller)
};
