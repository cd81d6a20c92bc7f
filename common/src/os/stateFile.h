#pragma once
// Whole-file writes for the daemon's state files (network backup, traffic
// counters): the text goes to a temporary file beside the target, is synced,
// and replaces the target by rename, so a crash leaves the old file or the new
// one, never a cut one.
#include <string>
#include <string_view>

namespace stateFile {

// 0 on success, else the errno of the step that failed (the target is then
// untouched and the temporary file removed).
int write_atomic(const std::string& path, std::string_view text, unsigned mode = 0644);

// write_atomic, tried once more after a short pause when it fails; each
// failure is logged as "write <what> file error". The last result.
int write_atomic_retry(const std::string& path, std::string_view text, const char* what);

// Reads at most `limit` bytes; false when the file cannot be opened or read.
bool read_all(const std::string& path, std::string& out, size_t limit);

bool exists(const std::string& path);

}  // namespace stateFile
