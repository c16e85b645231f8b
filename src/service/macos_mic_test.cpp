#include "service/macos_mic_test.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/user_runtime_dir.h"

namespace corvanta::service {

namespace macos_mic_test_detail {

int recording_seconds(int seconds) {
    if (seconds <= 0) return 3;
    return seconds > 30 ? 30 : seconds;
}

int adts_sampling_frequency_index(int sample_rate) {
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    for (int i = 0; i < 12; ++i)
        if (kRates[i] == sample_rate) return i;
    return -1;
}

bool make_adts_header(size_t payload_bytes, int sampling_index, int channels, uint8_t out[7]) {
    const size_t length = payload_bytes + 7;
    if (sampling_index < 0 || sampling_index > 11 || channels < 1 || channels > 2 || length > 0x1FFF) return false;
    out[0] = 0xFF;
    out[1] = 0xF1;
    out[2] = static_cast<uint8_t>(0x40 | (sampling_index << 2));
    out[3] = static_cast<uint8_t>((channels << 6) | ((length >> 11) & 0x3));
    out[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
    out[5] = static_cast<uint8_t>(((length & 0x7) << 5) | 0x1F);
    out[6] = 0xFC;
    return true;
}

bool clip_path(std::string& path, std::string& err) {
    std::filesystem::path dir = util::userRuntimeDirectoryPath();
    std::string dir_err;
    if (!util::ensureUserRuntimeDirectory(dir, dir_err)) {
        err = "Could not write test clip: " + dir_err;
        return false;
    }
    path = (dir / kClipName).string();
    return true;
}

bool write_clip(const std::string& path, const std::vector<uint8_t>& bytes, std::string& err) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        err = "Could not write test clip to " + path;
        return false;
    }
    // An existing clip keeps its mode on O_CREAT; it is ours, so narrow it.
    ::fchmod(fd, 0600);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = "Could not write test clip to " + path + ": " + std::strerror(n < 0 ? errno : EIO);
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        err = "Could not write test clip to " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace macos_mic_test_detail

}  // namespace corvanta::service
