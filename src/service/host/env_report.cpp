#include "service/host/env_report.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "app/encode/encoder_registry.h"
#include "service/recording/process_queries.h"

namespace corvanta::service {

namespace http_service_detail {

namespace {

constexpr const char* kScreenRecordingTitle = "Allow Screen Recording for Corvanta";
constexpr const char* kScreenRecordingMessage =
    "Corvanta needs Screen Recording access to capture gameplay.\n\n"
    "1. A macOS prompt should appear \u2014 click \"Open System Settings\".\n"
    "2. Under Privacy & Security > Screen Recording, turn ON the toggle for Corvanta.\n"
    "3. Quit and reopen Corvanta for it to take effect.\n\n"
    "If no prompt appeared, open System Settings > Privacy & Security > Screen Recording directly and enable "
    "Corvanta there.";
constexpr const char* kInputTitle = "Input recording disabled";
constexpr const char* kInputMessage =
    "Corvanta records keyboard and mouse input alongside the video. To enable it:\n\n"
    "1. Open System Settings > Privacy & Security > Input Monitoring.\n"
    "2. Turn ON the toggle for Corvanta (and do the same under Accessibility).\n"
    "3. Quit and reopen Corvanta for it to take effect.\n\n"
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

std::string dev_permission_note(const std::string& pane) {
    return "\n\nDEV BUILD: because you launched Corvanta from a terminal/IDE, macOS assigns this permission to THAT "
           "app \u2014 not Corvanta. In System Settings > Privacy & Security > " +
           pane +
           ", enable the app you ran `npm run dev` from (e.g. Terminal, iTerm, or your IDE). If it isn't listed "
           "yet, click + and add it. Then fully quit and relaunch the dev session (macOS only re-reads the grant at "
           "launch).";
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
        if (dev) message += dev_permission_note("Screen Recording");
        UiErrorDirective d = directive("SCREEN_RECORDING_DENIED", kScreenRecordingTitle, std::move(message), !dev);
        (dev ? report.warnings : report.blockers).push_back(std::move(d));
    }

    if (!probes.inputMonitoringGranted()) {
        std::string message = kInputMessage;
        if (dev) message += dev_permission_note("Input Monitoring");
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
