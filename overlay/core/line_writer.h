#pragma once
// Queues protocol lines for a file descriptor and writes them as it takes
// them, each line whole and in order, never waiting: a reader that is slow
// or has stopped reading leaves them queued (a full pipe, or EAGAIN from a
// non-blocking one, means later), one that went away (EPIPE, or any other
// failure) ends the output quietly and the program keeps running. The
// queue is bounded in bytes: at the bound the oldest page messages are
// dropped and counted to make room; replies to commands are always kept.
// Main thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace veilpane {

class LineWriter {
public:
    enum class Kind {
        pageMessage,  // the page's own words: dropped first when the reader lags
        reply,        // what the companion waits for (acknowledgements, page loads)
    };
    // Like input lines: a longer one is dropped.
    static constexpr std::size_t kMaxLine = 16u * 1024u * 1024u;
    // Room for two of the longest lines.
    static constexpr std::size_t kDefaultBound = 2 * kMaxLine + 2;

    explicit LineWriter(int fd, std::size_t boundBytes = kDefaultBound) : fd_(fd), bound_(boundBytes) {}

    // Queues the line with its line feed and writes what the descriptor
    // takes now. False once the output has ended, or when the line was
    // dropped for its length.
    bool writeLine(const std::string& line, Kind kind = Kind::reply);
    // Writes queued bytes while the descriptor takes them. True while some
    // stay queued: call again when the descriptor is writable.
    bool flush();

    bool pending() const { return !closed_ && !queue_.empty(); }
    bool closed() const { return closed_; }
    std::size_t queuedBytes() const { return queuedBytes_; }
    std::uint64_t droppedPageMessages() const { return dropped_; }
    int fd() const { return fd_; }

private:
    struct Line {
        std::string bytes;
        Kind kind;
    };
    void makeRoom(std::size_t size);
    void countDrop();
    void end(int error);

    int fd_;
    std::size_t bound_;
    std::deque<Line> queue_;
    std::size_t written_ = 0;  // of the front line
    std::size_t queuedBytes_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t droppedThisSpell_ = 0;  // since the reader last caught up
    bool closed_ = false;
};

// Hands memory freed since the last call back to the system. After a line
// of megabytes the allocator would keep it for good.
void releaseFreedMemory();
// Lines from this many bytes on are worth releasing the memory after.
inline constexpr std::size_t kLargeLine = std::size_t{1} << 20;

// One log line on stderr, prefixed "[veilpane] ", the text written as it is.
void logLine(const std::string& message);

}  // namespace veilpane
