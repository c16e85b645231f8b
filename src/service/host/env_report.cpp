#include "service/host/env_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "app/encode/encoder_registry.h"
#include "service/recording/process_queries.h"
#include "util/fd_io.h"

namespace corvanta::service {

namespace http_service_detail {

namespace {

// Codes and the rest of the directives are those of every platform; the
// texts tell what to do on X.
constexpr const char* kScreenRecordingTitle = "Corvanta cannot read the X display";
constexpr const char* kScreenRecordingMessage =
    "Corvanta reads the X display to capture gameplay, and cannot read it now.\n\n"
    "1. Start Corvanta from your desktop session, so that DISPLAY names its X display (for example :0).\n"
    "2. If Corvanta runs as another user or from a service, let it connect: point XAUTHORITY at the session's "
    "cookie file, or run xhost +SI:localuser:<that user> in the session.\n"
    "3. Quit and reopen Corvanta for it to take effect.";
constexpr const char* kInputTitle = "Input recording disabled";
constexpr const char* kInputMessage =
    "Corvanta records keyboard and mouse input alongside the video, through the RECORD extension of the X "
    "display. To enable it:\n\n"
    "1. Make sure Corvanta can reach the X display (DISPLAY) and that the X server offers RECORD: xdpyinfo lists "
    "it among the extensions. Xorg and Xvfb offer it unless it is turned off (Option \"RECORD\" \"Disable\" in "
    "the Extensions section of xorg.conf, or -extension RECORD on the server's command line).\n"
    "2. Quit and reopen Corvanta for it to take effect.\n\n"
    "Video recording still works without this \u2014 only the input track is skipped.";
constexpr const char* kDiskTitle = "Not enough free disk space";
constexpr const char* kDiskMessage =
    "Corvanta needs at least 10 GB free on the recordings drive. Free up space or change the recordings folder.";

UiErrorDirective directive(const char* code, const char* title, std::string message, bool blocking) {
    UiErrorDirective d;
    d.code = code;
    d.title = title;
    d.message = std::move(message);
    d.mode = blocking ? UiMode::BlockingModal : UiMode::Warning;
    d.dismissible = !blocking;
    return d;
}

std::once_flag& screenPromptOnce() {
    static std::once_flag flag;
    return flag;
}

bool probeEncoder() {
    app::encode::register_builtin_video_encoders();
    const std::string id = app::encode::select_default_encoder_id();
    if (id.empty()) return false;
    std::unique_ptr<app::encode::IVideoEncoder> encoder = app::encode::create_video_encoder(id);
    if (!encoder) return false;
    app::encode::EncoderSettings settings;
    settings.width = 1280;
    settings.height = 720;
    settings.fps = 60;
    settings.bitrate_kbps = 15000;
    settings.keyframe_interval = 120;
    settings.b_frames = 0;
    std::string ignored;
    const bool ok = encoder->initialize(settings, ignored);
    if (ok) encoder->shutdown();
    return ok;
}

}  // namespace

EnvProbes systemEnvProbes() {
    EnvProbes probes;
    probes.screenRecordingGranted = [] { return screen_recording_granted(); };
    probes.inputMonitoringGranted = [] { return accessibility_granted(); };
    probes.requestScreenRecording = [] { request_screen_recording(); };
    // The space an unprivileged process may use (statvfs's available blocks).
    probes.availableSpace = [](const std::filesystem::path& path, uint64_t& available, std::string& err) {
        std::error_code ec;
        const std::filesystem::space_info info = std::filesystem::space(path, ec);
        if (ec) {
            err = "statvfs " + path.string() + ": " + ec.message();
            return false;
        }
        available = info.available;
        return true;
    };
    probes.encoderAvailable = h264_encoder_available;
    return probes;
}

bool h264_encoder_available() {
    static const bool available = probeEncoder();
    return available;
}

bool is_dev_run() {
    const char* value = std::getenv("CORVANTA_DEV");
    return value != nullptr && value[0] == '1';
}

std::string dev_permission_note(const std::string& facility) {
    return "\n\nDEV BUILD: because you launched Corvanta from a terminal/IDE, it reaches " + facility +
           " as that terminal does (on X nothing is granted to one application alone). In the terminal you ran "
           "`npm run dev` from, check that DISPLAY and XAUTHORITY name your desktop session's display, then fully "
           "quit and relaunch the dev session (Corvanta reads them at launch).";
}

std::filesystem::path measuredFolder(const std::string& recordingsDir) {
    std::filesystem::path p(recordingsDir);
    std::error_code ec;
    while (!p.empty()) {
        if (std::filesystem::exists(p, ec)) break;
        std::filesystem::path parent = p.parent_path();
        if (parent.empty() || parent == p) break;
        p = std::move(parent);
    }
    if (p.empty() || !std::filesystem::exists(p, ec)) return "/";
    return p;
}

bool folder_writable(const std::string& folder, std::string& err) {
    if (folder.empty()) {
        err = "no recordings folder is set";
        return false;
    }
    std::filesystem::path p(folder);
    std::error_code ec;
    while (!std::filesystem::exists(p, ec)) {
        const std::filesystem::path parent = p.parent_path();
        if (parent.empty() || parent == p) {
            err = folder + " cannot be made (no part of it exists)";
            return false;
        }
        p = parent;
    }
    if (!std::filesystem::is_directory(p, ec)) {
        err = p.string() + " is not a folder";
        return false;
    }
    // The effective user's rights, as the writes would meet them; a
    // read-only mount answers EROFS whatever the permission bits say.
    if (::faccessat(AT_FDCWD, p.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        err = p.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool folder_takes_files(const std::string& folder, std::string& err) {
    // A folder made here holds this user's recordings: theirs alone.
    std::string made;
    util::createDirectories(folder, made);
    if (!folder_writable(folder, err)) return false;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        err = folder + " cannot be made" + (made.empty() ? std::string() : ": " + made);
        return false;
    }
    std::string tmp;
    int error = 0;
    const int fd = util::createTemporaryBeside((std::filesystem::path(folder) / "corvanta-write-test").string(), 0600,
                                               tmp, error);
    if (fd < 0) {
        err = "cannot create a file in " + folder + ": " + std::strerror(error);
        return false;
    }
    // A full disk may still make the file but refuse its first block.
    const std::vector<char> block(4096, 0);
    const bool ok = util::writeAll(fd, block.data(), block.size(), error);
    if (!ok) err = "cannot write a file in " + folder + ": " + std::strerror(error);
    ::close(fd);
    ::unlink(tmp.c_str());
    return ok;
}

void add_storage_blockers(EnvReport& report, const std::string& recordingsDir, bool storeOpen,
                          const std::string& storeError) {
    std::string why;
    if (!folder_writable(recordingsDir, why)) {
        report.blockers.push_back(directive(
            "OUTPUT_PATH_NOT_WRITABLE", "Can't write to recordings folder",
            "Corvanta can't save recordings in " + recordingsDir + " (" + why +
                "). Make sure that folder, or the home folder it lies in, is writable, or pick a different folder "
                "in Settings.",
            true));
    }
    if (!storeOpen) {
        report.blockers.push_back(directive(
            "STATE_STORE_UNAVAILABLE", "Recordings can't be kept for upload",
            "Corvanta can't open its database (" + storeError +
                "). Recordings are still saved, and are kept for upload once it opens: Corvanta keeps trying. If "
                "this lasts, make sure your home folder is writable and has free space, and that no other program "
                "holds the database.",
            true));
    }
}

EnvReport build_env_report(const std::string& recordingsDir) {
    static const EnvProbes probes = systemEnvProbes();
    return build_env_report(recordingsDir, probes);
}

EnvReport build_env_report(const std::string& recordingsDir, const EnvProbes& probes) {
    EnvReport report;
    report.encoder_confirmed = probes.encoderAvailable();
    const bool dev = is_dev_run();

    if (!probes.screenRecordingGranted()) {
        std::call_once(screenPromptOnce(), [&] { probes.requestScreenRecording(); });
        std::string message = kScreenRecordingMessage;
        if (dev) message += dev_permission_note(kDisplayFacility);
        UiErrorDirective d = directive("SCREEN_RECORDING_DENIED", kScreenRecordingTitle, std::move(message), !dev);
        (dev ? report.warnings : report.blockers).push_back(std::move(d));
    }

    if (!probes.inputMonitoringGranted()) {
        std::string message = kInputMessage;
        if (dev) message += dev_permission_note(kInputFacility);
        report.warnings.push_back(directive("ACCESSIBILITY_DENIED", kInputTitle, std::move(message), false));
    }

    uint64_t available = 0;
    std::string err;
    if (probes.availableSpace(measuredFolder(recordingsDir), available, err) && available < kMinimumFreeBytes) {
        report.blockers.push_back(directive("DISK_INSUFFICIENT_SPACE", kDiskTitle, kDiskMessage, true));
    }
    return report;
}

}  // namespace http_service_detail

}  // namespace corvanta::service
