#pragma once
// veilpane's standard streams. Protocol lines go to a private duplicate of
// the original stdout, and fd 1 is pointed at stderr, so nothing printed by
// a library can break into the protocol; they are written as the reader
// takes them, from the GLib main loop. stdin is watched on the main loop
// and its bytes are handed on as they come. Main thread only.

#include <functional>
#include <string>
#include <string_view>

#include <glib.h>

#include "core/line_writer.h"

namespace veilpane {

// Opens /dev/null on each of fds 0 to 2 that is closed, so that no
// descriptor opened later (the display connection) takes a standard
// stream's number. Call first thing in main.
void openClosedStandardStreams();

// Takes over fd 1 as described above and ignores SIGPIPE, so a reader that
// went away shows as a failed write rather than killing the process.
// Returns the private descriptor (close-on-exec), or -1 when stdout was not open.
int protectStdout();

// The protocol output: lines are queued and written whenever the private
// stdout takes more, so a reader that stops reading never holds up the
// main loop (see LineWriter for what is kept when it lags).
class ProtocolOutput {
public:
    explicit ProtocolOutput(int fd) : writer_(fd) {}
    ~ProtocolOutput();
    ProtocolOutput(const ProtocolOutput&) = delete;
    ProtocolOutput& operator=(const ProtocolOutput&) = delete;

    void writeLine(const std::string& line, LineWriter::Kind kind);
    const LineWriter& writer() const { return writer_; }

private:
    static gboolean onWritable(gint fd, GIOCondition condition, gpointer self);
    void watchWhilePending();

    LineWriter writer_;
    guint source_ = 0;
};

class StdinReader {
public:
    // Installs the watch on fd 0. End of input (or a read error) removes it;
    // the program keeps running. While `holdOff` says so, input waits
    // unread (the watch stays, so reading resumes by itself).
    StdinReader(std::function<void(std::string_view chunk)> onChunk, std::function<bool()> holdOff = nullptr);
    ~StdinReader();
    StdinReader(const StdinReader&) = delete;
    StdinReader& operator=(const StdinReader&) = delete;

private:
    static gboolean onReadable(gint fd, GIOCondition condition, gpointer self);

    std::function<void(std::string_view)> onChunk_;
    std::function<bool()> holdOff_;
    guint source_ = 0;
};

}  // namespace veilpane
