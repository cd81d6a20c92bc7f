#pragma once
// The one owner of a file descriptor: closes it when it goes, hands it on by
// moving, gives it up with release(). Negative means none is held.

#include <unistd.h>
#include <utility>

class uniqueFd {
public:
    uniqueFd() = default;
    explicit uniqueFd(int fd) noexcept : fd_(fd) {}
    uniqueFd(uniqueFd &&o) noexcept : fd_(o.release()) {}
    uniqueFd &operator=(uniqueFd &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~uniqueFd() { reset(); }
    uniqueFd(const uniqueFd &) = delete;
    uniqueFd &operator=(const uniqueFd &) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Lets go of the descriptor without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the one held (if any) and takes `fd`. The result is close()'s,
    // 0 when nothing was held, so a writer can see a failed last flush.
    int reset(int fd = -1) noexcept
    {
        int old = std::exchange(fd_, fd);
        return old >= 0 ? ::close(old) : 0;
    }

private:
    int fd_ = -1;
};
