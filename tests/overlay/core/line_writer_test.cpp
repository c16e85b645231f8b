#include "core/line_writer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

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

}  // namespace
}  // namespace veilpane
