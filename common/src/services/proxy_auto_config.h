#pragma once

#include <mutex>
#include <string>

// A domain-pattern list. Not built yet: it is never enabled and keeps no
// patterns.
class proxy_auto_config {
public:
    proxy_auto_config() = default;
    proxy_auto_config(const proxy_auto_config &) = delete;
    proxy_auto_config &operator=(const proxy_auto_config &) = delete;

    // True when enabled; this list cannot be enabled yet.
    bool configure(bool enabled, const std::string &path, bool negate)
    {
        (void)enabled;
        (void)path;
        (void)negate;
        return false;
    }
    void add_pattern(const std::string &text) { (void)text; }
};
