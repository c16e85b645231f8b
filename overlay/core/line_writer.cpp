#include "core/line_writer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include "util/fd_io.h"

namespace veilpane {
namespace line_writer_detail {

// How much one write may offer. A blocking descriptor that polls writable
// takes PIPE_BUF bytes without waiting (a pipe has a free page then); more
// could block. A non-blocking one takes what it can.
std::size_t chunkFor(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK) ? std::size_t{1} << 16 : std::size_t{PIPE_BUF};
}

}  // namespace line_writer_detail

using namespace line_writer_detail;

bool LineWriter::writeLine(const std::string& line, Kind kind) {
    if (closed_) return false;
    if (line.size() >= kMaxLine) {
        logLine("an output line of " + std::to_string(line.size()) + " bytes was dropped: lines are kept under " +
                std::to_string(kMaxLine) + " bytes");
        return false;  // the caller frees it
    }
    const std::size_t size = line.size() + 1;
    makeRoom(size);
    if (kind == Kind::pageMessage) {
        if (queuedBytes_ + size > bound_) {
            countDrop();
            return true;
        }
    }
    std::string bytes;
    bytes.reserve(size);
    bytes = line;
    bytes += '\n';
    queue_.push_back({std::move(bytes), kind});
    queuedBytes_ += size;
    flush();
    return !closed_;
}

void LineWriter::makeRoom(std::size_t size) {
    if (queuedBytes_ + size <= bound_) return;
    // The front line may be partly written already: it stays, to keep lines whole.
    for (auto it = queue_.begin() + (written_ > 0 ? 1 : 0); it != queue_.end() && queuedBytes_ + size > bound_;) {
        if (it->kind != Kind::pageMessage) {
            ++it;
            continue;
        }
        queuedBytes_ -= it->bytes.size();
        it = queue_.erase(it);
        countDrop();
    }
}

void LineWriter::countDrop() {
    if (droppedThisSpell_ == 0) {
        logLine("stdout is not being read: the oldest page messages are dropped to keep " + std::to_string(bound_) +
                " bytes queued at most");
    }
    ++dropped_;
    ++droppedThisSpell_;
}

bool LineWriter::flush() {
    bool large = false;
    while (!closed_ && !queue_.empty()) {
        if (fd_ < 0) {
            end(EBADF);
            break;
        }
        pollfd p{fd_, POLLOUT, 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        // Not writable, nor failed: the reader is behind.
        if (ready == 0) break;
        Line& front = queue_.front();
        const std::size_t left = front.bytes.size() - written_;
        const ssize_t n = ::write(fd_, front.bytes.data() + written_, std::min(left, chunkFor(fd_)));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            end(errno);
            break;
        }
        if (n == 0) {  // takes nothing: asking again would spin
            end(EIO);
            break;
        }
        written_ += static_cast<std::size_t>(n);
        if (written_ < front.bytes.size()) continue;
        large = large || front.bytes.size() >= kLargeLine;
        queuedBytes_ -= front.bytes.size();
        written_ = 0;
        queue_.pop_front();
    }
    if (!closed_ && queue_.empty() && droppedThisSpell_ > 0) {
        logLine("stdout is read again; " + std::to_string(droppedThisSpell_) +
                " page messages were dropped while it was not (" + std::to_string(dropped_) + " in all)");
        droppedThisSpell_ = 0;
    }
    if (large) releaseFreedMemory();
    return pending();
}

void LineWriter::end(int error) {
    closed_ = true;
    queue_.clear();
    queue_.shrink_to_fit();
    queuedBytes_ = 0;
    written_ = 0;
    logLine(std::string("stdout closed, protocol output stops: ") + std::strerror(error));
}

void releaseFreedMemory() { malloc_trim(0); }

void logLine(const std::string& message) {
    std::string bytes = "[veilpane] " + message + "\n";
    int error = 0;
    util::writeAll(STDERR_FILENO, bytes.data(), bytes.size(), error);
}

}  // namespace veilpane
