#pragma once
// Writes protocol lines to a file descriptor, each line whole and in order.
// A reader that went away (EPIPE) ends the output quietly: the program keeps
// running. Main thread only.

#include <string>

namespace veilpane {

class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}

    // Appends the line feed. False once the descriptor failed; later lines are dropped.
    bool writeLine(const std::string& line);
    bool closed() const { return closed_; }

private:
    int fd_;
    bool closed_ = false;
};

// One log line on stderr, prefixed "[veilpane] ", the text written as it is.
void logLine(const std::string& message);

}  // namespace veilpane
