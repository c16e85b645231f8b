#include "core/line_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>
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

// Everything the reader can read now, without waiting.
std::string drain(int fd) {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

// A reader that stops reading leaves lines queued, whether the descriptor
// blocks or not; they come whole and in order once it reads again.
TEST(LineWriter, AFullPipeMeansLaterAndNothingWaits) {
    for (bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
        ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        if (nonBlocking) ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
        LineWriter writer(fds[1]);
        std::string expected;
        for (int i = 0; i < 500; ++i) {
            const std::string line = "{\"line\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i % 97, 'p') + "\"}";
            EXPECT_TRUE(writer.writeLine(line, i % 2 ? LineWriter::Kind::reply : LineWriter::Kind::pageMessage));
            expected += line + "\n";
        }
        EXPECT_TRUE(writer.pending());
        EXPECT_FALSE(writer.closed());
        std::string got;
        while (writer.pending() || got.size() < expected.size()) {
            got += drain(fds[0]);
            writer.flush();
            ASSERT_FALSE(writer.closed());
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(writer.droppedPageMessages(), 0u);
        close(fds[0]);
        close(fds[1]);
    }
}

TEST(LineWriter, AtItsBoundTheOldestPageMessagesGoAndRepliesStay) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    // The reader stopped with the pipe full: everything after waits.
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    std::string fill;
    for (ssize_t n; (n = write(fds[1], "f", 1)) == 1;) fill += 'f';
    ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
    LineWriter writer(fds[1], 40);
    for (const char* line : {"page 1", "ack 1", "page 2", "page 3", "ack 2", "page 4", "page 5", "ack 3"}) {
        const bool page = std::string(line).rfind("page", 0) == 0;
        EXPECT_TRUE(writer.writeLine(line, page ? LineWriter::Kind::pageMessage : LineWriter::Kind::reply)) << line;
        EXPECT_LE(writer.queuedBytes(), 40u) << line;
    }
    std::string got;
    while (writer.pending()) {
        got += drain(fds[0]);
        writer.flush();
    }
    got += drain(fds[0]);
    EXPECT_EQ(got, fill + "ack 1\npage 3\nack 2\npage 4\npage 5\nack 3\n");
    EXPECT_EQ(writer.droppedPageMessages(), 2u);
    close(fds[0]);
    close(fds[1]);
}

TEST(LineWriter, ALineOverTheInputBoundIsDroppedAndTheOutputGoesOn) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    LineWriter writer(fds[1]);
    EXPECT_FALSE(writer.writeLine(std::string(LineWriter::kMaxLine, 'x'), LineWriter::Kind::pageMessage));
    EXPECT_FALSE(writer.closed());
    EXPECT_TRUE(writer.writeLine("{}", LineWriter::Kind::pageMessage));
    EXPECT_EQ(drain(fds[0]), "{}\n");
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace veilpane
