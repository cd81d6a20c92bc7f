// The domain-pattern list as the DNS proxy asks it, once per query: Match's
// time per name with 1 000, 10 000 and 50 000 patterns spread over 50 last
// labels, 90% of the names listed nowhere (every group is then tried), beside
// glibc's fnmatch(3) run over the same patterns in the same run (a flat scan
// up to the first match). Last, the pathological pattern "*a*a*a*a*b"
// against a 250-character name. Figures only; nothing is asserted.
#include <fnmatch.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "services/proxy_auto_config.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Nanoseconds per call of `f` over `names`, repeated for at least ~0.3 s.
template <typename F>
double ns_per_name(const std::vector<std::string> &names, F f, unsigned &hits)
{
    const auto t0 = clock_type::now();
    size_t calls = 0;
    hits = 0;
    for (const auto &n : names) // one round's answers
        hits += f(n) ? 1 : 0;
    do {
        for (const auto &n : names)
            f(n);
        calls += names.size();
    } while (clock_type::now() - t0 < std::chrono::milliseconds(300));
    return std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() / double(calls);
}

} // namespace

int main()
{
    constexpr int LABELS = 50, NAMES = 1000;
    std::mt19937 rng(5112);
    auto word = [&](int n) {
        std::string w;
        for (int i = 0; i < n; ++i)
            w += static_cast<char>('a' + rng() % 26);
        return w;
    };
    std::printf("pattern list Match per DNS name, %d%% misses; glibc fnmatch(3) over the same patterns\n",
                90);
    std::printf("%9s %14s %16s %8s\n", "patterns", "Match ns/name", "fnmatch ns/name", "ratio");
    for (int count : {1000, 10000, 50000}) {
        std::vector<std::string> patterns, middles;
        std::vector<std::string> labels;
        for (int i = 0; i < LABELS; ++i)
            labels.push_back("t" + std::to_string(i));
        proxy_auto_config list;
        list.configure(true, "", false);
        for (int i = 0; i < count; ++i) {
            middles.push_back(word(7));
            patterns.push_back("*." + middles.back() + "." + labels[i % LABELS]);
            list.add_pattern(patterns.back());
        }
        std::vector<std::string> names;
        for (int i = 0; i < NAMES; ++i) {
            if (i % 10 == 0) {
                const int k = static_cast<int>(rng() % count);
                names.push_back("www." + middles[k] + "." + labels[k % LABELS]);
            } else if (i % 10 < 6) {
                names.push_back("www." + word(7) + "." + labels[rng() % LABELS]); // same label, no pattern
            } else {
                names.push_back("www." + word(7) + ".example");
            }
        }
        unsigned match_hits = 0, glibc_hits = 0;
        const double m = ns_per_name(
            names, [&](const std::string &n) { return list.Match(n) != 0; }, match_hits);
        const double g = ns_per_name(
            names,
            [&](const std::string &n) {
                for (const auto &p : patterns)
                    if (fnmatch(p.c_str(), n.c_str(), FNM_NOESCAPE) == 0)
                        return true;
                return false;
            },
            glibc_hits);
        std::printf("%9d %14.0f %16.0f %7.1fx  (%u of %d listed%s)\n", count, m, g, g / m, match_hits, NAMES,
                    match_hits == glibc_hits ? "" : ", answers differ!");
    }

    std::string name(250, 'a');
    proxy_auto_config worst;
    worst.configure(true, "", false);
    worst.add_pattern("*a*a*a*a*b");
    unsigned hits = 0;
    const std::vector<std::string> one{name};
    const double m = ns_per_name(
        one, [&](const std::string &n) { return worst.Match(n) != 0; }, hits);
    const double g = ns_per_name(
        one, [&](const std::string &n) { return fnmatch("*a*a*a*a*b", n.c_str(), FNM_NOESCAPE) == 0; }, hits);
    std::printf("\"*a*a*a*a*b\" against 250 x 'a': Match %.0f ns, fnmatch %.0f ns\n", m, g);
    return 0;
}
