#include "core/line_writer.h"

#include <cstring>
#include <unistd.h>

#include "util/fd_io.h"

namespace veilpane {

bool LineWriter::writeLine(const std::string& line) {
    if (closed_) return false;
    std::string bytes = line;
    bytes += '\n';
    int error = 0;
    if (!util::writeAll(fd_, bytes.data(), bytes.size(), error)) {
        closed_ = true;
        logLine(std::string("stdout closed, protocol output stops: ") + std::strerror(error));
        return false;
    }
    return true;
}

void logLine(const std::string& message) {
    std::string bytes = "[veilpane] " + message + "\n";
    int error = 0;
    util::writeAll(STDERR_FILENO, bytes.data(), bytes.size(), error);
}

}  // namespace veilpane
