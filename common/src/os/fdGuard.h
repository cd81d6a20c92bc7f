#pragma once
// Closes a file descriptor when the scope ends (negative: nothing held). A
// holder that hands the descriptor on sets fd to -1 first.

#include <unistd.h>

struct fdGuard {
    int fd;
    explicit fdGuard(int f) : fd(f) {}
    ~fdGuard()
    {
        if (fd >= 0)
            ::close(fd);
    }
    fdGuard(const fdGuard &) = delete;
    fdGuard &operator=(const fdGuard &) = delete;
};
