#include "core/line_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// A descriptor on which write(2) takes nothing and reports 0, as it may on
// some devices; write is interposed for this test program only.
std::atomic<int> takesNothing{-1};
std::atomic<int> writesToIt{0};
}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    if (fd >= 0 && fd == takesNothing.load()) {
        // Enough to tell a writer that gives up from one that spins forever.
        if (++writesToIt > 1000) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    return syscall(SYS_write, fd, data, size);
}

namespace veilpane {
namespace {

TEST(LineWriter, WritesWholeLinesAndStopsQuietlyWhenTheReaderIsGone) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    LineWriter writer(fds[1]);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    EXPECT_TRUE(writer.writeLine("{\"a\":1}"));
    char buf[64] = {};
    ASSERT_EQ(read(fds[0], buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf, 8), "{\"a\":1}\n");

    // The process ignores SIGPIPE (as veilpane does at start); a closed
    // reader then shows as a failed write, and later lines are dropped.
    auto old = std::signal(SIGPIPE, SIG_IGN);
    close(fds[0]);
    EXPECT_FALSE(writer.writeLine("{\"b\":2}"));
    EXPECT_TRUE(writer.closed());
    EXPECT_FALSE(writer.writeLine("{\"c\":3}"));
    std::signal(SIGPIPE, old);
    close(fds[1]);
}

TEST(LineWriter, AWriteThatTakesNothingEndsTheOutputInsteadOfSpinning) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    takesNothing = fds[1];
    LineWriter writer(fds[1]);
    EXPECT_FALSE(writer.writeLine("{\"a\":1}"));
    EXPECT_EQ(writesToIt.load(), 1) << "write(2) was asked again after it took nothing";
    EXPECT_TRUE(writer.closed());
    EXPECT_FALSE(writer.writeLine("{\"b\":2}"));
    EXPECT_EQ(writesToIt.load(), 1);
    takesNothing = -1;
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace veilpane
