// The descriptor owner: exactly one owner closes, a move hands the
// descriptor on, release gives it up open, reset reports close()'s result.
#include "foundation/uniqueFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <utility>

namespace {

bool is_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(uniqueFd, OneOwnerClosesOnce)
{
    int raw = -1;
    {
        uniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(a);
        raw = a.get();
        uniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        uniqueFd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw)) << "closed when its owner went";

    uniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = d.release();
    EXPECT_FALSE(d);
    EXPECT_TRUE(is_open(raw)) << "release leaves it open";
    d.reset(raw);
    EXPECT_EQ(d.reset(), 0);
    EXPECT_FALSE(is_open(raw));
    EXPECT_EQ(d.reset(), 0) << "nothing held: nothing to close";

    // A number that is not open: the close failure is reported.
    uniqueFd e(raw);
    EXPECT_EQ(e.reset(), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
