#include "service/recording/recorder_error.h"

#include <mutex>
#include <set>

#include "util/logger.h"

namespace corvanta::service {

namespace recorder_error_detail {

// The codes are those of every platform; the titles and messages tell what
// holds on this one (the X display, the PulseAudio or PipeWire server,
// libx264) and what to do here.
const std::array<ErrorCatalogEntry, kErrorCodeCount> kCatalog = {{
    {ErrorCode::ENCODER_UNAVAILABLE, "ENCODER_UNAVAILABLE", UiMode::BlockingModal,
     "Recording needs a video encoder",
     "Corvanta encodes video with libx264 on your processor, and couldn't find it. Install libx264 (the libx264-164 package on Debian 12), then start Corvanta again.",
     true},
    {ErrorCode::ENCODER_INIT_FAILED, "ENCODER_INIT_FAILED", UiMode::BlockingModal,
     "Couldn't start the recorder",
     "Corvanta couldn't start capturing or encoding the game's window on the X display. Check that the game's window is open and on screen, then try again; the technical details say what failed. If it keeps happening, restart Corvanta.",
     true},
    {ErrorCode::UNKNOWN_ENCODER, "UNKNOWN_ENCODER", UiMode::BlockingModal,
     "Recorder setting is invalid",
     "The encoder selected in Settings isn't available in this version of Corvanta. Open Settings and pick a different one.",
     true},
    {ErrorCode::POOL_ALLOC_FAILED, "POOL_ALLOC_FAILED", UiMode::BlockingModal,
     "Not enough memory",
     "Corvanta couldn't get the memory it records video frames in. Close other memory-hungry programs (video editors, browsers with lots of tabs) and try again.",
     true},
    {ErrorCode::EXTRADATA_TIMEOUT, "EXTRADATA_TIMEOUT", UiMode::BlockingModal,
     "Recorder didn't respond",
     "The recorder started but produced no video before we could begin. Try again; if it keeps happening, restart Corvanta.",
     true},
    {ErrorCode::MUXER_OPEN_FAILED, "MUXER_OPEN_FAILED", UiMode::BlockingModal,
     "Can't save the recording file",
     "Corvanta can't write to the recordings folder. Make sure the folder exists and isn't read-only, then try again. You can change the folder in Settings.",
     true},
    {ErrorCode::AUTH_EXPIRED, "AUTH_EXPIRED", UiMode::BlockingModal,
     "Please sign in again",
     "Your session expired. Sign in to start a new recording. Any local recordings stay safe and will upload once you're back in.",
     true},
    {ErrorCode::ALREADY_RECORDING, "ALREADY_RECORDING", UiMode::BlockingModal,
     "Already recording",
     "Stop the current recording before starting a new one.",
     true},
    {ErrorCode::NO_GAME_DETECTED, "NO_GAME_DETECTED", UiMode::BlockingModal,
     "No game detected",
     "Bring your game window to the front and try again. Corvanta records the game that's currently in focus.",
     true},
    {ErrorCode::WINDOW_NOT_16_9, "WINDOW_NOT_16_9", UiMode::BlockingModal,
     "Unsupported resolution",
     "Corvanta currently only records standard widescreen (16:9) resolutions. Change your game's resolution to something like 1920×1080 or 2560×1440 and try again.",
     true},
    {ErrorCode::WINDOW_SPANS_MONITORS, "WINDOW_SPANS_MONITORS", UiMode::BlockingModal,
     "Game window is across two screens",
     "Drag the game window so it sits fully on one monitor, then try again.",
     true},
    {ErrorCode::DISK_INSUFFICIENT_SPACE, "DISK_INSUFFICIENT_SPACE", UiMode::BlockingModal,
     "Not enough disk space",
     "Corvanta needs at least 10 GB free on the recordings drive to start a recording. Free up some space, or change your recordings folder to a drive that has more room.",
     true},
    {ErrorCode::OUTPUT_PATH_NOT_WRITABLE, "OUTPUT_PATH_NOT_WRITABLE", UiMode::BlockingModal,
     "Can't write to recordings folder",
     "The folder Corvanta uses for recordings is read-only or doesn't exist. Pick a different folder in Settings.",
     true},
    {ErrorCode::SETTINGS_POLICY_VIOLATION, "SETTINGS_POLICY_VIOLATION", UiMode::BlockingModal,
     "Game settings not ready",
     "Your game's graphics settings don't match what Corvanta needs to record. Use the \"Apply Corvanta settings\" button and try again.",
     true},
    {ErrorCode::SETTINGS_RESTART_REQUIRED, "SETTINGS_RESTART_REQUIRED", UiMode::BlockingModal,
     "Restart the game",
     "Corvanta changed some graphics settings while the game was running. Restart the game so the new settings take effect, then start recording.",
     true},
    {ErrorCode::LOBBY_GAME_MISMATCH, "LOBBY_GAME_MISMATCH", UiMode::BlockingModal,
     "Your party is set to a different game",
     "Recording is locked to your party's game. Switch to that game to record it (the host can change the party's game from the home grid) — or leave the party to record this game instead: solo play is free play, no requirements.",
     true},
    {ErrorCode::AUDIO_UNAVAILABLE, "AUDIO_UNAVAILABLE", UiMode::Warning,
     "Recording without sound",
     "Corvanta couldn't record your game's audio (no PulseAudio or PipeWire audio server answered), so this recording will be video-only. Start your desktop's audio server if you'd like audio in future recordings.",
     true},
    {ErrorCode::INPUT_UNAVAILABLE, "INPUT_UNAVAILABLE", UiMode::Warning,
     "Input tracking off for this session",
     "Corvanta couldn't read your keyboard and mouse input through the X display's RECORD extension, so replay heatmaps and timing markers won't be available. The video will record normally.",
     true},
    {ErrorCode::MIC_NOT_ENABLED, "MIC_NOT_ENABLED", UiMode::BlockingModal,
     "Microphone needed",
     "Enable the microphone to start your recording",
     false},
    {ErrorCode::ASPECT_CHANGED_MIDSESSION, "ASPECT_CHANGED_MIDSESSION", UiMode::BlockingModal,
     "Recording stopped — resolution changed",
     "Your game's resolution changed to something Corvanta can't record (we only support widescreen 16:9). Your recording up to this point is saved. Switch back to a widescreen resolution to record again.",
     true},
    {ErrorCode::DISK_FULL_MIDSESSION, "DISK_FULL_MIDSESSION", UiMode::BlockingModal,
     "Recording stopped — disk almost full",
     "Your drive ran out of safe space while recording. Your recording is saved up to this point. Free up some space before recording again.",
     true},
    {ErrorCode::WINDOW_LOST, "WINDOW_LOST", UiMode::BlockingModal,
     "Recording stopped — game closed",
     "The game window disappeared, so Corvanta stopped recording. Your recording is saved up to this point.",
     true},
    {ErrorCode::INPUT_IDLE_TIMEOUT, "INPUT_IDLE_TIMEOUT", UiMode::BlockingModal,
     "Recording stopped — no activity",
     "Corvanta paused while the game was in the background and stopped recording after a period with no input. Your recording is saved up to this point.",
     true},
    {ErrorCode::INPUT_BLOCKED_ELEVATED_GAME, "INPUT_BLOCKED_ELEVATED_GAME", UiMode::BlockingModal,
     "Recording stopped — game input can't be seen",
     "This game runs with more rights than Corvanta (for example as root), and Corvanta couldn't see your keyboard and mouse (or the recording hotkeys) while it was focused. Your recording is saved up to this point. Run the game as your own user, then start a new recording.",
     true},
    {ErrorCode::WINDOW_MINIMIZED_TIMEOUT, "WINDOW_MINIMIZED_TIMEOUT", UiMode::BlockingModal,
     "Recording stopped — game minimized",
     "The game stayed minimized, so Corvanta stopped recording. Your recording is saved up to this point.",
     true},
    {ErrorCode::SYSTEM_SUSPEND_MIDSESSION, "SYSTEM_SUSPEND_MIDSESSION", UiMode::BlockingModal,
     "Recording stopped — computer went to sleep",
     "Your computer went to sleep while Corvanta was recording. The recording is saved up to that moment. Start a new recording when you're ready.",
     true},
    {ErrorCode::ENCODER_FAILURE_MIDSESSION, "ENCODER_FAILURE_MIDSESSION", UiMode::BlockingModal,
     "Recording stopped — recorder error",
     "Something interrupted the video encoder (libx264) mid-session. Your recording is saved up to this point. If this keeps happening, close other programs that keep the processor busy (another recording or streaming app, say) and try again.",
     true},
    {ErrorCode::SETTINGS_CHANGED_MIDSESSION, "SETTINGS_CHANGED_MIDSESSION", UiMode::BlockingModal,
     "Recording stopped — game settings changed",
     "Your game's graphics settings changed mid-recording, which would break replay analysis. The recording is saved up to that point.",
     true},
    {ErrorCode::OS_VERSION_UNSUPPORTED, "OS_VERSION_UNSUPPORTED", UiMode::BlockingModal,
     "This system is too old",
     "Corvanta needs Debian 12 or a Linux system as recent, with an X display and a PulseAudio or PipeWire audio server. Update your system, then start Corvanta again.",
     true},
    {ErrorCode::WGC_NOT_SUPPORTED, "WGC_NOT_SUPPORTED", UiMode::BlockingModal,
     "Can't capture the X display",
     "Corvanta records gameplay from the X display and can't open it. Start Corvanta from your desktop session, so that DISPLAY names its X display (for example :0). If Corvanta runs as another user, point XAUTHORITY at the session's cookie file, or run xhost +SI:localuser:<that user> in the session. Then try again.",
     true},
    {ErrorCode::D3D11_UNAVAILABLE, "D3D11_UNAVAILABLE", UiMode::BlockingModal,
     "Can't capture from the X display",
     "Corvanta captures windows through the X server's MIT-SHM and Composite extensions, and this X server doesn't offer them. Use an X server that does (Xorg and Xvfb do, unless they're turned off), then start Corvanta again.",
     true},
    {ErrorCode::NO_GPU_ENCODER, "NO_GPU_ENCODER", UiMode::BlockingModal,
     "No video encoder",
     "Corvanta records with the libx264 encoder on your processor and couldn't open it. Install libx264 (the libx264-164 package on Debian 12), then start Corvanta again.",
     true},
    {ErrorCode::NVENC_DRIVER_TOO_OLD, "NVENC_DRIVER_TOO_OLD", UiMode::BlockingModal,
     "Graphics driver not involved",
     "Corvanta encodes with libx264 on your processor, so no NVIDIA driver update is needed to record. If recording still won't start, the technical details say why.",
     true},
    {ErrorCode::AMF_DRIVER_TOO_OLD, "AMF_DRIVER_TOO_OLD", UiMode::BlockingModal,
     "Graphics driver not involved",
     "Corvanta encodes with libx264 on your processor, so no AMD driver update is needed to record. If recording still won't start, the technical details say why.",
     true},
    {ErrorCode::WASAPI_NO_DEFAULT_DEVICE, "WASAPI_NO_DEFAULT_DEVICE", UiMode::BlockingModal,
     "No audio output selected",
     "Your audio server (PulseAudio or PipeWire) has no default output right now, so the game's sound can't be recorded. Plug in headphones or speakers, or pick an output in your desktop's sound settings.",
     true},
    {ErrorCode::VM_PERF_INSUFFICIENT, "VM_PERF_INSUFFICIENT", UiMode::BlockingModal,
     "Virtual machine isn't fast enough",
     "Corvanta measured your VM as too slow to record at 1080p / 60fps. If you really want to record from inside a VM, you'll need more CPU cores and a real GPU passthrough — otherwise run Corvanta on the host machine.",
     true},
    {ErrorCode::VM_DETECTED, "VM_DETECTED", UiMode::Warning,
     "Running inside a virtual machine",
     "Corvanta noticed you're inside a virtual machine. Recording may work, but quality depends on how your VM is set up — expect frame drops if your VM isn't using a real graphics card.",
     true},
    {ErrorCode::LOW_VRAM, "LOW_VRAM", UiMode::Warning,
     "Limited GPU memory",
     "Your graphics card has less video memory than we usually recommend. Recording will still work, but close other GPU-heavy apps if you notice frame drops.",
     true},
    {ErrorCode::PROCESS_LOOPBACK_UNAVAILABLE, "PROCESS_LOOPBACK_UNAVAILABLE", UiMode::Warning,
     "Recording all system sounds",
     "Corvanta records what your default audio output plays (its monitor on the PulseAudio or PipeWire server), so recordings include every sound your computer plays — Discord, your browser, notifications. Mute apps you don't want captured.",
     true},
    {ErrorCode::MULTI_GPU, "MULTI_GPU", UiMode::Warning,
     "Multiple GPUs detected",
     "Your computer has more than one graphics card active. If your game draws on a card the X display can't read back from, the recording could come out black. Run the game on the card that drives your display.",
     true},
    {ErrorCode::FPS_CRITICAL_MIDSESSION, "FPS_CRITICAL_MIDSESSION", UiMode::BlockingModal,
     "Recording stopped — couldn't keep 60fps",
     "Your computer stayed well below 60fps, which would have produced a sped-up, half-length clip. Corvanta stopped this recording — it wasn't saved. Lower the game's graphics settings or resolution, close other GPU-heavy apps, then try again.",
     true},
    {ErrorCode::GPU_SATURATED_ADVISORY, "GPU_SATURATED_ADVISORY", UiMode::Warning,
     "GPU maxed out",
     "The game is using all your GPU — lower your in-game graphics settings for a smoother recording. Recording continues.",
     true},
    {ErrorCode::LOBBY_CONTEXT_CHANGED, "LOBBY_CONTEXT_CHANGED", UiMode::Warning,
     "Recording finished — party changed",
     "Your party changed, so Corvanta finished this recording. It is saved and will upload. A new recording starts automatically under your new party when possible.",
     true},
    {ErrorCode::WINDOW_NOT_VISIBLE, "WINDOW_NOT_VISIBLE", UiMode::BlockingModal,
     "Game window isn't on screen",
     "Corvanta found your game running, but none of its windows is on screen (minimized, on another workspace, or not open yet), so there is nothing to capture. Bring the game's window up on your desktop, then start recording again.",
     true},
}};

const ErrorCatalogEntry& entry_for(ErrorCode code) { return kCatalog[static_cast<size_t>(code)]; }

namespace {

constexpr std::string_view kDriverTitle = "Recording needs a newer driver";
constexpr std::string_view kDriverMessage =
    "A driver that Corvanta's video encoder relies on is too old, so recording can't start. Update your "
    "system's drivers and try again \u2014 closing other apps won't help with this one.";

// Returns true the first time a warning code is seen in this process.
bool firstWarning(ErrorCode code) {
    static std::mutex warnedOnceMutex;
    static std::set<ErrorCode> warned;
    std::lock_guard<std::mutex> lock(warnedOnceMutex);
    return warned.insert(code).second;
}

}  // namespace

}  // namespace recorder_error_detail

std::string_view wire_code(ErrorCode code) { return recorder_error_detail::entry_for(code).wire_code; }

std::string_view wire_mode(UiMode mode) { return mode == UiMode::Warning ? "warning" : "blocking_modal"; }

RecorderError make_error(ErrorCode code, ErrorContext context) {
    using namespace recorder_error_detail;
    const ErrorCatalogEntry& entry = entry_for(code);
    RecorderError result;
    result.code = code;
    result.reason = std::string(entry.wire_code);
    if (!context.detail.empty()) result.reason += ": " + context.detail;

    UiErrorDirective& ui = result.ui_error;
    ui.mode = entry.mode;
    ui.title = std::string(entry.title);
    ui.message = std::string(entry.message);
    ui.dismissible = entry.dismissible;
    ui.code = std::string(entry.wire_code);
    ui.actions = std::move(context.actions);
    ui.extras = std::move(context.extras);
    if (!context.detail.empty()) ui.extras["technical_details"] = context.detail;

    std::string hint;
    if (auto it = ui.extras.find("action_hint"); it != ui.extras.end()) hint = it->second;
    if (code == ErrorCode::ENCODER_INIT_FAILED && hint == "update_driver") {
        ui.title = std::string(kDriverTitle);
        ui.message = std::string(kDriverMessage);
    }

    const bool warning = entry.mode == UiMode::Warning;
    if (warning && !firstWarning(code)) return result;
    LOG_EVENT(warning ? util::LogLevel::WARN : util::LogLevel::ERROR, "recorder_error.created",
              {{"code", ui.code},
               {"mode", std::string(wire_mode(entry.mode))},
               {"detail", context.detail},
               {"action_hint", hint}});
    return result;
}

std::string joinDirectiveCodes(const std::vector<UiErrorDirective>& directives) {
    std::string joined;
    for (size_t i = 0; i < directives.size(); ++i) {
        if (i > 0) joined.push_back(',');
        joined += directives[i].code;
    }
    return joined;
}

nlohmann::json to_json(const UiErrorDirective& directive) {
    nlohmann::json j = nlohmann::json::object();
    j["mode"] = std::string(wire_mode(directive.mode));
    j["title"] = directive.title;
    j["message"] = directive.message;
    j["code"] = directive.code;
    j["dismissible"] = directive.dismissible;
    if (!directive.actions.empty()) {
        nlohmann::json actions = nlohmann::json::array();
        for (const auto& a : directive.actions)
            actions.push_back({{"type", a.type}, {"label", a.label}, {"payload", a.payload}});
        j["actions"] = std::move(actions);
    }
    if (!directive.extras.empty()) {
        nlohmann::json extras = nlohmann::json::object();
        for (const auto& [k, v] : directive.extras) extras[k] = v;
        j["extras"] = std::move(extras);
    }
    return j;
}

nlohmann::json to_json(const RecorderError& error) {
    return nlohmann::json{{"reason", error.reason}, {"ui_error", to_json(error.ui_error)}};
}

}  // namespace corvanta::service
