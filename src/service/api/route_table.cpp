#include "service/api/route_table.h"

#include <array>

#include "service/api/audio_routes.h"
#include "service/api/auth_lobby_routes.h"
#include "service/api/debug_routes.h"
#include "service/api/encoder_routes.h"
#include "service/api/environment_routes.h"
#include "service/api/games_routes.h"
#include "service/api/lifecycle_routes.h"
#include "service/api/monitor_routes.h"
#include "service/api/overlay_routes.h"
#include "service/api/record_routes.h"
#include "service/api/recordings_routes.h"
#include "service/api/settings_enforcement_routes.h"
#include "service/api/settings_routes.h"
#include "service/api/sound_cue_routes.h"
#include "service/api/status_routes.h"
#include "service/api/store_roots_routes.h"
#include "service/api/transcription_routes.h"
#include "service/api/uploader_routes.h"

namespace corvanta::service {

namespace {

constexpr HttpAuthRequirement kNone = HttpAuthRequirement::None;
constexpr HttpAuthRequirement kSecret = HttpAuthRequirement::SessionSecret;
constexpr HttpAuthRequirement kFull = HttpAuthRequirement::FullAuth;

// Registration order matters: the first pattern of a method that matches the
// whole path handles it (GET /api/games/rescan is the game named "rescan").
constexpr std::array<Route, 82> kRoutes{{
    {"GET", "/ping", kNone, api::handlePing},
    {"GET", "/health", kSecret, api::handleHealth},
    {"POST", "/auth/token", kSecret, api::handleAuthToken},
    {"POST", "/heartbeat", kSecret, api::handleHeartbeat},
    {"POST", "/api/debug/toast", kSecret, api::handleDebugToast},
    {"POST", "/api/debug/overlay/cycle", kSecret, api::handleDebugOverlayCycle},
    {"POST", "/shutdown", kSecret, api::handleShutdown},
    {"PUT", "/api/monitor/targets", kSecret, api::handleMonitorTargetsPut},
    {"PUT", "/api/monitor/store-roots", kSecret, api::handleStoreRootsPut},
    {"PUT", "/api/monitor/selection", kSecret, api::handleMonitorSelectionPut},
    {"GET", "/api/monitor/targets", kSecret, api::handleMonitorTargetsGet},
    {"POST", "/api/monitor/rescan", kSecret, api::handleMonitorRescan},
    {"PUT", "/api/settings-enforcement/sync-targets", kSecret, api::handleSettingsEnforcementSyncTargets},
    {"POST", "/api/settings-enforcement/apply", kSecret, api::handleSettingsEnforcementApply},
    {"POST", "/api/settings-enforcement/restore", kSecret, api::handleSettingsEnforcementRestore},
    {"GET", "/api/settings-enforcement/status", kSecret, api::handleSettingsEnforcementStatus},
    {"GET", "/api/games", kFull, api::handleGamesList},
    {"POST", "/api/overlay/toggle", kFull, api::handleOverlayToggle},
    {"POST", "/api/overlay/stats", kFull, api::handleOverlayStats},
    {"POST", "/api/overlay/preflight-labels", kFull, api::handleOverlayPreflightLabels},
    {"POST", "/api/games/rescan", kFull, api::handleGamesRescan},
    {"POST", "/api/games/refresh", kFull, api::handleGamesRefresh},
    {"POST", "/api/record/start", kFull, api::handleRecordStart},
    {"POST", "/api/record/stop", kSecret, api::handleRecordStop},
    {"POST", "/api/record/pause", kSecret, api::handleRecordPause},
    {"POST", "/api/record/resume", kSecret, api::handleRecordResume},
    {"GET", "/api/encoders", kFull, api::handleEncodersList},
    {"POST", "/api/encoders/select", kFull, api::handleEncoderSelect},
    {"GET", "/api/recordings/path", kFull, api::handleRecordingsPathGet},
    {"GET", "/api/overlay/alt-held", kFull, api::handleOverlayAltHeld},
    {"POST", "/api/recordings/path", kFull, api::handleRecordingsPathSet},
    {"POST", "/api/recordings/delete", kFull, api::handleRecordingsDelete},
    {"GET", "/api/games/([^/]+)", kFull, api::handleGameByName},
    {"GET", "/api/settings", kFull, api::handleSettingsGet},
    {"PUT", "/api/settings", kFull, api::handleSettingsPut},
    {"GET", "/api/hotkeys", kFull, api::handleHotkeysGet},
    {"PUT", "/api/hotkeys", kFull, api::handleHotkeysPut},
    {"GET", "/api/docs", kFull, api::handleDocs},
    {"GET", "/api/status", kFull, api::handleStatus},
    {"GET", "/api/recorder/status", kSecret, api::handleRecorderStatus},
    {"GET", "/api/environment/check", kSecret, api::handleEnvironmentCheck},
    {"GET", "/api/environment/adapter", kSecret, api::handleEnvironmentAdapter},
    {"GET", "/api/hw/snapshot", kSecret, api::handleHwSnapshot},
    {"GET", "/api/sound-cues", kFull, api::handleSoundCuesGet},
    {"GET", "/api/settings/audio-cues", kFull, api::handleAudioCuesGet},
    {"PUT", "/api/settings/audio-cues", kFull, api::handleAudioCuesPut},
    {"PUT", "/api/sound-cues", kFull, api::handleSoundCuesPut},
    {"POST", "/api/sound-cues/preview", kFull, api::handleSoundCuesPreview},
    {"GET", "/api/uploader/status", kFull, api::handleUploaderStatus},
    {"GET", "/api/uploader/history", kFull, api::handleUploaderHistory},
    {"GET", "/api/uploader/config", kFull, api::handleUploaderConfigGet},
    {"PUT", "/api/uploader/config", kFull, api::handleUploaderConfigPut},
    {"GET", "/api/preprocessor/config", kFull, api::handlePreprocessorConfigGet},
    {"PUT", "/api/preprocessor/config", kFull, api::handlePreprocessorConfigPut},
    {"GET", "/api/audio/devices", kFull, api::handleAudioDevices},
    {"GET", "/api/audio/mic-config", kFull, api::handleMicConfigGet},
    {"POST", "/api/audio/mic-config", kFull, api::handleMicConfigSet},
    {"GET", "/api/ptt", kFull, api::handlePttGet},
    {"PUT", "/api/ptt", kFull, api::handlePttPut},
    {"GET", "/api/audio/mic-meter", kFull, api::handleMicMeter},
    {"POST", "/api/audio/mic-test", kFull, api::handleMicTest},
    {"POST", "/api/audio/mic-test/stop", kFull, api::handleMicTestStop},
    {"GET", "/api/transcribe/recommended", kFull, api::handleTranscribeRecommended},
    {"GET", "/api/transcribe/privacy-gate", kFull, api::handleTranscribePrivacyGate},
    {"GET", "/api/transcribe/jobs", kFull, api::handleTranscribeJobs},
    {"POST", "/api/transcribe/run", kFull, api::handleTranscribeRun},
    {"POST", "/api/transcribe/file", kFull, api::handleTranscribeFile},
    {"GET", "/api/transcribe/models", kFull, api::handleTranscribeModels},
    {"POST", "/api/transcribe/download", kFull, api::handleTranscribeDownload},
    {"DELETE", "/api/transcribe/model/([A-Za-z0-9._\\-]+)", kFull, api::handleTranscribeModelDelete},
    {"GET", "/api/transcribe/models-path", kFull, api::handleTranscribeModelsPathGet},
    {"POST", "/api/transcribe/models-path", kFull, api::handleTranscribeModelsPathSet},
    {"POST", "/api/uploader/action", kFull, api::handleUploaderAction},
    {"POST", "/api/uploader/release", kFull, api::handleUploaderRelease},
    {"POST", "/api/uploader/session-pause", kFull, api::handleUploaderSessionPause},
    {"POST", "/api/uploader/session-resume", kFull, api::handleUploaderSessionResume},
    {"GET", "/api/uploader/auto", kFull, api::handleUploaderAutoGet},
    {"PUT", "/api/uploader/auto", kFull, api::handleUploaderAutoPut},
    {"POST", "/api/auth", kSecret, api::handleApiAuth},
    {"POST", "/api/lobby/set", kFull, api::handleLobbySet},
    {"POST", "/api/lobby/clear", kFull, api::handleLobbyClear},
    {"GET", "/api/lobby/status", kFull, api::handleLobbyStatus},
}};

}  // namespace

std::span<const Route> routeTable() { return kRoutes; }

}  // namespace corvanta::service
