#pragma once
// The single-instance PID file. It lives in a world-writable folder, so what
// stands under its name may be anyone's: only a regular file of our own
// (owned by us, mode 0600, one link) is used; anything else is removed and
// the file made new. Which instance runs is decided by an exclusive lock the
// daemon holds on its file for its whole life, never by the number written
// in a file.
#include <cstddef>

// The service's word in what it prints, and the longest PID file path.
constexpr const char *SERVICE_WORD = "tarv";
constexpr size_t PID_PATH_MAX = 63;

// The process id at the start of `text` (decimal, after optional blanks);
// 0 when it names none or one out of range.
long read_pid_text(const char *text, size_t length);

// Takes the PID file for this process: the lock, then our id as "%d\n".
// Refuses (printing why) when another instance holds it or it cannot be made.
bool check_pid_file(const char *path);

// Whether another process holds the lock on our PID file: the id it wrote,
// -1 when it holds the lock but has not written its id yet, else 0. Reads
// nothing but a file of our own and changes nothing.
int pid_file_live_process(const char *path);

// Removes the PID file (when the name is still ours) and drops the lock.
void release_pid_file(const char *path);

// The descriptor of the held PID file, -1 when none (kept open across the
// closing of every other descriptor).
int pid_file_descriptor();
