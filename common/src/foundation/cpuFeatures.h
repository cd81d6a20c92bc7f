#pragma once
// Run-time choice between the portable cipher and digest code and the
// processor's AES and SHA instructions.

namespace cpu_features {

// True when the processor has the AES instructions (with SSE4.1) and the
// portable path has not been forced.
bool use_aes_hw();
// True when the processor has the SHA instructions (with SSE4.1) and the
// portable path has not been forced.
bool use_sha_hw();

// What the processor offers, whatever is forced.
bool has_aes_hw();
bool has_sha_hw();

// Forces the portable code for every later call (tests and benchmarks run
// both paths in one process). An `aes` object chooses its path when it is
// keyed, so re-key after changing this.
void force_portable(bool on);
bool portable_forced();

} // namespace cpu_features
