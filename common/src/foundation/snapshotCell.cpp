/*
 * Hands out version numbers from one shared atomic counter, starting at 1, so the 0 of a fresh
 * thread copy matches no cell.
 */
#include "foundation/snapshotCell.h"

namespace {
std::atomic<uint64_t> g_versions{0};
}

uint64_t snapshot_next_version()
{
    return g_versions.fetch_add(1, std::memory_order_relaxed) + 1;
}
