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

// Reads at most `limit` bytes; false when the file cannot be opened or read,
// or is not a regular file.
bool read_all(const std::string& path, std::string& out, size_t limit);

// A regular file is at `path` (a link there does not count).
bool exists(const std::string& path);

// Opens `path` with `flags`, never through a symbolic link and never waiting
// on a FIFO or a device: -1 (errno set) unless it is a regular file. The
// descriptor is close-on-exec and in blocking mode.
int open_regular(const std::string& path, int flags, unsigned mode = 0);

// The daemon's own folder at `path`: made with `mode` when missing. 0 when it
// is a folder owned by this user (not a link to one); else the reason: ELOOP
// for a symbolic link, ENOTDIR for anything else, EPERM for another owner, or
// the errno of the failed step.
int ensure_directory(const std::string& path, unsigned mode);

} // namespace stateFile
