/*
 * Reads the processor's feature bits once, at the first query, and combines them with two
 * process-wide switches. The has_ functions report the bits alone; the use_ functions also need
 * the portable path not to be forced, and the 512-bit path needs choose_wide(true) as well. The
 * probe never changes after that, while the switches may be flipped between calls. Where the build
 * is not for x86, the has_ and use_ functions answer false.
 */
#include "foundation/cpuFeatures.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace cpu_features {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// Whether the system saves the 512-bit registers (and their masks) across
// context switches: without it they must not be used.
__attribute__((target("xsave"))) bool os_keeps_zmm()
{
    const unsigned long long xcr0 = __builtin_ia32_xgetbv(0);
    // Every bit of the mask must be set: a system saving only x87, SSE and AVX state gives 0x7 &
    // 0xE6 = 0x6, hence false.
    return (xcr0 & 0xE6) == 0xE6; // SSE, AVX, opmask, ZMM_Hi256, Hi16_ZMM
}
#endif

struct probe {
    bool aes = false;
    bool sha = false;
    bool vaes = false;
    probe()
    {
#if defined(__x86_64__) || defined(__i386__)
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(1, &a, &b, &c, &d)) {
            const bool ssse3 = c & (1u << 9);
            const bool sse41 = c & (1u << 19);
            aes = sse41 && (c & (1u << 25));
            unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
            if (__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7)) {
                sha = ssse3 && sse41 && (b7 & (1u << 29));
                const bool osxsave = c & (1u << 27);
                const bool avx2 = b7 & (1u << 5);
                const bool avx512f = b7 & (1u << 16);
                // The order matters: XGETBV is an invalid instruction unless OSXSAVE is set, so
                // os_keeps_zmm() must stay behind that test.
                vaes = aes && osxsave && avx2 && avx512f && (c7 & (1u << 9)) && os_keeps_zmm();
            }
        }
#endif
    }
};

const probe &cpu()
{
    static const probe p;
    return p;
}

// Relaxed access is enough for both switches, as no other data is published through them.
std::atomic<bool> forced{false};
std::atomic<bool> wide{false};

} // namespace

bool has_aes_hw()
{
    return cpu().aes;
}
bool has_sha_hw()
{
    return cpu().sha;
}
bool use_aes_hw()
{
    return cpu().aes && !forced.load(std::memory_order_relaxed);
}
bool use_sha_hw()
{
    return cpu().sha && !forced.load(std::memory_order_relaxed);
}
bool has_vaes_hw()
{
    return cpu().vaes;
}
bool use_vaes_hw()
{
    return cpu().vaes && !forced.load(std::memory_order_relaxed) && wide.load(std::memory_order_relaxed);
}
void choose_wide(bool on)
{
    wide.store(on, std::memory_order_relaxed);
}
void force_portable(bool on)
{
    forced.store(on, std::memory_order_relaxed);
}
bool portable_forced()
{
    return forced.load(std::memory_order_relaxed);
}

} // namespace cpu_features
