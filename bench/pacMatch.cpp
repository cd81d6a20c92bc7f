// Names matched against a domain-pattern list of 5,000 patterns spread over
// 50 last labels (as a DNS proxy asks once per query): the rate for listed
// names (found in the group of their last label) and for unlisted names
// (every group is tried before the answer is "unmatched").
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "services/proxy_auto_config.h"

namespace {

using clock_type = std::chrono::steady_clock;

double rate(proxy_auto_config &list, const std::vector<std::string> &names, int rounds)
{
    auto t0 = clock_type::now();
    unsigned hits = 0;
    for (int r = 0; r < rounds; ++r)
        for (const auto &n : names)
            hits += list.Match(n);
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    std::printf("    (%u matched)\n", hits);
    return names.size() * rounds / s;
}

} // namespace

int main()
{
    constexpr int PATTERNS = 5000, LABELS = 50, NAMES = 2000, ROUNDS = 20;
    std::mt19937 rng(5112);
    auto word = [&](int n) {
        std::string w;
        for (int i = 0; i < n; ++i)
            w += static_cast<char>('a' + rng() % 26);
        return w;
    };
    std::vector<std::string> labels;
    for (int i = 0; i < LABELS; ++i)
        labels.push_back("t" + std::to_string(i));
    proxy_auto_config grouped;
    grouped.configure(true, "", false);
    std::vector<std::string> middles;
    for (int i = 0; i < PATTERNS; ++i) {
        middles.push_back(word(6));
        grouped.add_pattern("*." + middles.back() + "." + labels[i % LABELS]);
    }
    std::vector<std::string> listed, unlisted;
    for (int i = 0; i < NAMES; ++i) {
        const int k = static_cast<int>(rng() % PATTERNS);
        listed.push_back("www." + middles[k] + "." + labels[k % LABELS]);
        unlisted.push_back("www." + word(6) + ".example");
    }
    std::printf("pac Match, %d patterns over %d labels, %d names x %d rounds\n", PATTERNS, LABELS, NAMES, ROUNDS);
    std::printf("  listed names:   %.0f names/s\n", rate(grouped, listed, ROUNDS));
    std::printf("  unlisted names: %.0f names/s\n", rate(grouped, unlisted, ROUNDS));
    return 0;
}
