#pragma once
// Runs a helper program from the daemon: by its absolute path, with a fixed
// minimal environment, standard input and output on /dev/null, no other
// descriptor of ours, default signal handling, and without touching the
// daemon's own signal handling while it waits (no shell, no PATH search).

// The whole environment a helper gets.
constexpr const char *SPAWN_ENVIRONMENT_PATH = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// Runs `path` with `argv` (argv[0] first, a null pointer last) and waits for
// it. The exit status (0-255), 128 + the signal that ended it, or -1 when it
// could not be started (errno set; ENOENT for a program that is not there).
int spawn_command(const char *path, const char *const argv[]);
