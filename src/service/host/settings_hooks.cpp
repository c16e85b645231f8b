#include "service/host/settings_hooks.h"

#include <algorithm>
#include <climits>

#include "platform/pulse_audio.h"
#include "service/host/http_service.h"
#include "service/recording/ptt_monitor.h"
#include "service/selftest/mic_test_clip.h"
#include "service/store/sqlite_state.h"
#include "util/logger.h"

namespace corvanta::service::http_service_detail {

nlohmann::json audioDevicesJson(const std::vector<platform::AudioInputDevice>& devices) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& device : devices) {
        list.push_back({{"id", device.id},
                        {"name", device.description},
                        {"isDefault", device.is_default},
                        {"sampleRate", device.sample_rate},
                        {"channels", device.channels}});
    }
    return {{"devices", std::move(list)}};
}

nlohmann::json micConfigJson(SharedSettings& settings) {
    std::lock_guard<std::mutex> lock(settings.micMutex);
    const MicConfig& mic = settings.mic;
    return {{"deviceId", mic.deviceId},
            {"enabled", mic.enabled},
            {"muted", mic.muted},
            {"aacBitrateBps", mic.aacBitrateBps}};
}

std::optional<MicUnavailable> systemMicUnavailable() {
    std::string err;
    if (!platform::PulseClient::connect("AudioServerProbe", err)) {
        return MicUnavailable{
            "AUDIO_UNAVAILABLE",
            "No audio server answers (PulseAudio, or PipeWire's pulse server): recordings are video only, and the "
            "microphone cannot be recorded. Start your desktop's audio server, then turn the microphone on again."};
    }
    if (platform::list_audio_input_devices().empty()) {
        return MicUnavailable{
            "MIC_UNAVAILABLE",
            "The audio server has no input source, so recordings get the system audio without a microphone. "
            "Connect a microphone (see /api/audio/devices), then turn it on again."};
    }
    return std::nullopt;
}

HttpServer::MicConfigSetResult applyMicConfig(SharedSettings& settings, const nlohmann::json& body,
                                              const MicProbe& probe) {
    // Asked before the lock: the audio server may take a moment to answer.
    if (probe && body.is_object()) {
        const auto enabled = body.find("enabled");
        if (enabled != body.end() && enabled->is_boolean() && enabled->get<bool>()) {
            if (const std::optional<MicUnavailable> none = probe()) {
                HttpServer::MicConfigSetResult refused;
                refused.ok = false;
                refused.reason = none->reason;
                refused.message = none->message;
                refused.status = 409;
                return refused;
            }
        }
    }
    std::lock_guard<std::mutex> lock(settings.micMutex);
    if (body.is_object()) {
        MicConfig& mic = settings.mic;
        if (auto it = body.find("deviceId"); it != body.end() && it->is_string()) mic.deviceId = it->get<std::string>();
        if (auto it = body.find("enabled"); it != body.end() && it->is_boolean()) mic.enabled = it->get<bool>();
        if (auto it = body.find("muted"); it != body.end() && it->is_boolean()) mic.muted = it->get<bool>();
        if (auto it = body.find("aacBitrateBps"); it != body.end()) {
            // Saturated rather than wrapped: 5000000000 must not become a small rate.
            if (it->is_number_unsigned()) {
                mic.aacBitrateBps = static_cast<int32_t>(std::min<uint64_t>(it->get<uint64_t>(), INT32_MAX));
            } else if (it->is_number_integer()) {
                mic.aacBitrateBps = static_cast<int32_t>(
                    std::clamp<int64_t>(it->get<int64_t>(), INT32_MIN, INT32_MAX));
            }
        }
    }
    return HttpServer::MicConfigSetResult{};
}

nlohmann::json pttConfigJson(PttMonitor& ptt) {
    const PttMonitor::Config config = ptt.getConfig();
    return {{"enabled", config.enabled}, {"key", config.key}};
}

nlohmann::json applyPttConfig(PttMonitor& ptt, corvanta::SQLiteState* state, const nlohmann::json& body) {
    bool enabled = false;
    std::string key;
    if (body.is_object()) {
        if (auto it = body.find("enabled"); it != body.end() && it->is_boolean()) enabled = it->get<bool>();
        if (auto it = body.find("key"); it != body.end() && it->is_string()) key = it->get<std::string>();
    }
    ptt.setConfig(enabled, key);
    if (state != nullptr && state->isInitialized()) {
        const bool stored = state->setSetting("ptt.enabled", enabled ? "true" : "false") &&
                            state->setSetting("ptt.key", key);
        if (!stored) {
            util::Logger::getInstance().logStructured(util::LogLevel::WARN, "ptt.config_persist_failed",
                                                      {{"enabled", enabled ? "true" : "false"}}, __FILE__, __LINE__);
        }
    }
    return pttConfigJson(ptt);
}

StoredPttConfig storedPttConfig(corvanta::SQLiteState* state) {
    StoredPttConfig config;
    if (state == nullptr || !state->isInitialized()) return config;
    config.enabled = state->getSetting("ptt.enabled").value_or("") == "true";
    config.key = state->getSetting("ptt.key").value_or("");
    return config;
}

void installSettingsHooks(HttpServer& server, const SettingsHookDeps& deps) {
    const std::shared_ptr<SharedSettings> settings = deps.settings;
    const std::shared_ptr<PttMonitor> ptt = deps.ptt;
    const std::shared_ptr<corvanta::SQLiteState> state = deps.state;

    server.recordingsPathProvider = [settings] {
        std::lock_guard<std::mutex> lock(settings->recordingsDirMutex);
        return to_wide(settings->recordingsDir);
    };
    server.recordingsPathUpdateHandler = [settings](const std::wstring& folder, std::string& /*error*/) {
        std::string path = from_wide(folder);
        std::lock_guard<std::mutex> lock(settings->recordingsDirMutex);
        settings->recordingsDir = std::move(path);
        return true;
    };

    server.audioDevicesProvider = [] { return audioDevicesJson(platform::list_audio_input_devices()); };
    server.micConfigProvider = [settings] { return micConfigJson(*settings); };
    server.micConfigUpdateHandler = [settings, probe = deps.micProbe,
                                     changed = deps.micConfigChanged](const nlohmann::json& body) {
        HttpServer::MicConfigSetResult result = applyMicConfig(*settings, body, probe);
        if (result.ok && changed) changed();
        return result;
    };
    // No live level is measured.
    server.micMeterProvider = [] { return nlohmann::json{{"level", 0.0}, {"running", false}}; };
    server.micTestHandler = [settings](int seconds, std::string& path, std::string& error) {
        std::string device;
        {
            std::lock_guard<std::mutex> lock(settings->micMutex);
            device = settings->mic.deviceId;
        }
        return run_mic_test(seconds, device, path, error);
    };
    // A running test cannot be cut short; it ends after its length.
    server.micTestStopCallback = [] {};

    server.pttConfigProvider = [ptt] { return pttConfigJson(*ptt); };
    server.pttConfigUpdateHandler = [ptt, state](const nlohmann::json& body) {
        return applyPttConfig(*ptt, state.get(), body);
    };

    server.warningSettingsProvider = [settings] {
        std::lock_guard<std::mutex> lock(settings->settingsMutex);
        return settings->warnings;
    };
    server.warningSettingsUpdateHandler = [settings](const RecorderWarningSettings& value, std::string& /*error*/) {
        std::lock_guard<std::mutex> lock(settings->settingsMutex);
        settings->warnings.idle_recording_reminder_enabled = value.idle_recording_reminder_enabled;
        return true;
    };
    server.hotkeySettingsProvider = [settings] {
        std::lock_guard<std::mutex> lock(settings->settingsMutex);
        return settings->hotkeys;
    };
    server.hotkeySettingsUpdateHandler = [settings](const HotkeySettings& value, std::string& /*error*/) {
        std::lock_guard<std::mutex> lock(settings->settingsMutex);
        settings->hotkeys = value;
        return true;
    };
}

}  // namespace corvanta::service::http_service_detail
