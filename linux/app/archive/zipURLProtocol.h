#pragma once
// Serves the entries of the password-protected resource archive: one request,
// one archive opened, the entry found by its exact name, read whole, checked
// and closed. Failures are logged to stderr and deliver no bytes.

#include <cstdint>
#include <cstdio>
#include <string>

namespace zipURLProtocol {

// Largest entry served; the length comes from the archive's directory and is
// checked before anything is allocated for it.
constexpr uint64_t MAX_ENTRY_LENGTH = 64ull << 20;

// Where failures are logged: stderr unless set (a fuzz run silences them).
void set_log(FILE *log);

// The archive entry a zip: URL path names: the path without its leading '/'.
std::string entry_name(const std::string &path);

// Reads entry `name` of the archive at `archive_path` with `password` into
// `out`. True with the whole entry; false, with `out` empty, on any failure
// (missing archive or entry, wrong password, damage, a short read, an empty
// or oversized entry).
bool load(const std::string &archive_path, const std::string &name, const std::string &password,
          std::string &out);

} // namespace zipURLProtocol
