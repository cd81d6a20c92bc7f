#pragma once
// Creates a log export file for the user on the other end of the control
// socket: new (never an existing path, never through a symbolic link), mode
// 0600, with that user's rights and owned by that user.

#include <sys/types.h>

#include <string>

// An open descriptor for writing, or -1 (errno set) when that user may not
// create the file there.
int create_file_as_user(const std::string &path, uid_t uid, gid_t gid);
