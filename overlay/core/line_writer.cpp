#include "core/line_writer.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace veilpane {
namespace line_writer_detail {

bool writeAll(int fd, const char* data, size_t size, int& error) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace line_writer_detail

bool LineWriter::writeLine(const std::string& line) {
    if (closed_) return false;
    std::string bytes = line;
    bytes += '\n';
    int error = 0;
    if (!line_writer_detail::writeAll(fd_, bytes.data(), bytes.size(), error)) {
        closed_ = true;
        logLine(std::string("stdout closed, protocol output stops: ") + std::strerror(error));
        return false;
    }
    return true;
}

void logLine(const std::string& message) {
    std::string bytes = "[veilpane] " + message + "\n";
    int error = 0;
    line_writer_detail::writeAll(STDERR_FILENO, bytes.data(), bytes.size(), error);
}

}  // namespace veilpane
