/*
 * Checks UniqueFd's ownership on a descriptor for /dev/null: a move leaves the source invalid, the
 * last owner closes it, and release hands it back unclosed.
 */
#include "platform/sys/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace kelpo::sys {
namespace {

// fcntl fails with EBADF only for a descriptor that is not open, so any other result counts as
// open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFd, ClosesOnceAndMovesByExchange) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd a(raw);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(b.get(), raw);
        UniqueFd c;
        c = std::move(b);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));
}

TEST(UniqueFd, ReleaseGivesUpOwnership) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd a(raw);
        EXPECT_EQ(a.release(), raw);
    }
    EXPECT_TRUE(isOpen(raw));
    ::close(raw);
}

}  // namespace
}  // namespace kelpo::sys
