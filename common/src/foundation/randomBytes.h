#pragma once
// The daemon's one source of random bytes: the kernel's generator through
// getrandom(2), which needs no descriptor and no device node.

#include <cstddef>

// Fills `out` with `length` random bytes; false (contents undefined) when the
// kernel cannot give them.
bool random_bytes(void *out, size_t length);
// The same from a named random device (a configured path): false when it
// cannot be opened or gives fewer bytes.
bool random_bytes_from(const char *device, void *out, size_t length);
