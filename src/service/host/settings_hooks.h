#pragma once
// The hooks through which the API reads and changes the service's settings:
// the recordings folder, the microphone input devices, configuration, meter
// and test, push-to-talk (the only settings kept in the state store), the
// idle-recording reminder and the hotkeys. Everything else lives in memory
// for the life of the process.
//
// Threads: HTTP workers, several at once. Each hook takes only the lock of
// the value it touches (SharedSettings), only to copy or replace it, and
// never two; push-to-talk and the store lock for themselves.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/pulse_input.h"
#include "service/host/recording_hooks.h"
#include "service/http/http_server.h"

namespace corvanta {
class SQLiteState;
}

namespace corvanta::service {

class PttMonitor;

namespace http_service_detail {

// {"devices": [{"id", "name", "isDefault", "sampleRate", "channels"}...]}
nlohmann::json audioDevicesJson(const std::vector<platform::AudioInputDevice>& devices);

nlohmann::json micConfigJson(SharedSettings& settings);

// Why no microphone can be recorded now: "AUDIO_UNAVAILABLE" (no audio
// server answers: recordings are video only) or "MIC_UNAVAILABLE" (the
// server has no input source), with a message for the user; nullopt when
// one can.
struct MicUnavailable {
    std::string reason;
    std::string message;
};
using MicProbe = std::function<std::optional<MicUnavailable>()>;
std::optional<MicUnavailable> systemMicUnavailable();

// Applies the members of the right JSON type ("deviceId" string, "enabled"
// and "muted" booleans, "aacBitrateBps" integer); ignores everything else.
// A body that turns the microphone on while `probe` finds none it could
// record is refused whole (409, the probe's reason and message), and changes
// nothing.
HttpServer::MicConfigSetResult applyMicConfig(SharedSettings& settings, const nlohmann::json& body,
                                              const MicProbe& probe = nullptr);

// A missing or mistyped "enabled" turns push-to-talk off, a missing "key"
// clears it. Persisted when the store is open. Answers the effective
// configuration after the monitor's key check.
nlohmann::json applyPttConfig(PttMonitor& ptt, corvanta::SQLiteState* state, const nlohmann::json& body);
nlohmann::json pttConfigJson(PttMonitor& ptt);

// The push-to-talk settings the last run stored: enabled only for exactly
// "true"; both off and empty when the store is closed or lacks them.
struct StoredPttConfig {
    bool enabled = false;
    std::string key;
};
StoredPttConfig storedPttConfig(corvanta::SQLiteState* state);

struct SettingsHookDeps {
    std::shared_ptr<SharedSettings> settings;
    std::shared_ptr<PttMonitor> ptt;
    std::shared_ptr<corvanta::SQLiteState> state;
    MicProbe micProbe = systemMicUnavailable;
    // Told after every accepted microphone change (a running recording
    // follows a mute or an "off" at once); may be empty.
    std::function<void()> micConfigChanged;
};

// recordingsPathProvider/UpdateHandler, audioDevicesProvider,
// micConfigProvider/UpdateHandler, micMeterProvider, micTestHandler,
// micTestStopCallback, pttConfigProvider/UpdateHandler,
// warningSettingsProvider/UpdateHandler, hotkeySettingsProvider/UpdateHandler.
void installSettingsHooks(HttpServer& server, const SettingsHookDeps& deps);

}  // namespace http_service_detail

}  // namespace corvanta::service
