#include "shell/stdio_channel.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <glib-unix.h>

#include "core/line_writer.h"

namespace veilpane {

void openClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: this one, as the lower ones are open by now.
        ::open("/dev/null", O_RDWR);
    }
}

int protectStdout() {
    std::signal(SIGPIPE, SIG_IGN);
    int privateFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (privateFd < 0) return -1;
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) logLine("could not point stdout at stderr");
    return privateFd;
}

ProtocolOutput::~ProtocolOutput() {
    if (source_) g_source_remove(source_);
}

void ProtocolOutput::writeLine(const std::string& line, LineWriter::Kind kind) {
    writer_.writeLine(line, kind);
    watchWhilePending();
}

void ProtocolOutput::watchWhilePending() {
    if (!writer_.pending() || source_) return;
    source_ = g_unix_fd_add(writer_.fd(), static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP), onWritable, this);
}

gboolean ProtocolOutput::onWritable(gint, GIOCondition, gpointer self) {
    auto* me = static_cast<ProtocolOutput*>(self);
    if (me->writer_.flush()) return G_SOURCE_CONTINUE;
    me->source_ = 0;
    return G_SOURCE_REMOVE;
}

StdinReader::StdinReader(std::function<void(std::string_view chunk)> onChunk, std::function<bool()> holdOff)
    : onChunk_(std::move(onChunk)), holdOff_(std::move(holdOff)) {
    source_ = g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onReadable, this);
}

StdinReader::~StdinReader() {
    if (source_) g_source_remove(source_);
}

gboolean StdinReader::onReadable(gint fd, GIOCondition, gpointer self) {
    auto* me = static_cast<StdinReader*>(self);
    if (me->holdOff_ && me->holdOff_()) return G_SOURCE_CONTINUE;
    char buffer[65536];
    // One read per wake-up: the descriptor stays blocking (it may be a
    // terminal shared with the parent), and readiness means this read
    // returns at once.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    if (n <= 0) {
        me->source_ = 0;
        return G_SOURCE_REMOVE;
    }
    me->onChunk_(std::string_view(buffer, static_cast<size_t>(n)));
    return G_SOURCE_CONTINUE;
}

}  // namespace veilpane
