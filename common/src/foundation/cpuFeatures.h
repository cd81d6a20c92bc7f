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

// True when the processor has the 512-bit AES instructions (VAES with
// AVX-512, the system saving those registers), they have been chosen, and
// the portable path has not been forced.
bool use_vaes_hw();

// What the processor offers, whatever is forced.
bool has_aes_hw();
bool has_sha_hw();
bool has_vaes_hw();

// Chooses the 512-bit AES instructions for laned CBC where present. Off by
// default: eight chains fill the 128-bit units, and where measured (a
// processor whose 512-bit operations run as two 256-bit halves) the 128-bit
// lanes were the faster (the crypto benchmark prints both); tests and
// benchmarks run both in one process.
void choose_wide(bool on);

// Forces the portable code for every later call (tests and benchmarks run
// both paths in one process). An `aes` object chooses its path when it is
// keyed, so re-key after changing this.
void force_portable(bool on);
bool portable_forced();

} // namespace cpu_features
