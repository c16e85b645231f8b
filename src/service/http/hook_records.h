// Records exchanged through the HTTP server's hooks. Plain values: the
// handlers serialise them, the service host and the uploader fill them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/recording/recorder_error.h"

namespace corvanta::service {

// Key names are free text; the API does not validate them.
struct HotkeySettings {
  std::string start_recording = "F5";
  std::string stop_recording = "F6";
  std::string mute_mic = "F7";
  std::string toggle_overlay = "F8";
};

struct RecorderWarningSettings {
  bool idle_recording_reminder_enabled = true;
};

struct RecorderPerfStats {
  double activeSeconds = 0.0;
  uint64_t framesSeen = 0;
  uint64_t framesEncoded = 0;
  uint64_t framesMuxed = 0;
  uint64_t framesDropped = 0;
  uint64_t dropNoPoolSlot = 0;
  uint64_t dropQueueFull = 0;
  double avgEncodeMs = 0.0;
  uint64_t p95EncodeMs = 0;
  uint64_t nvencLockWaitMs = 0;
  uint64_t packetQueueDepthCurrent = 0;
  uint64_t packetQueueDepthMax = 0;
  uint64_t packetEnqueueBlockedCount = 0;
  double muxDiskIoAvgMs = 0.0;
  uint64_t muxDiskIoMaxMs = 0;
  int32_t poolSlotCount = 0;
  int32_t poolAvailableCount = 0;
  std::string severity;
  std::string reason;
  bool gpuUtilValid = false;
  uint32_t gpuUtilPct = 0;
  uint32_t nvencUtilPct = 0;
  bool gpuShareValid = false;
  uint32_t gpuUtilPctCorvanta = 0;
  uint32_t nvencUtilPctCorvanta = 0;
};

// The recorder snapshot served by the liveness and status routes. Fields the
// service does not fill keep these defaults in every snapshot.
struct RecorderStatus {
  struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
  };
  struct Config {
    int32_t width = 1920;
    int32_t height = 1080;
    int32_t fps = 60;
    int32_t bitrate = 15000000;  // bit/s
    std::string codec = "h264";
  };
  struct Stats {
    uint64_t framesCaptured = 0;
    uint64_t framesEncoded = 0;
    uint64_t framesDropped = 0;
    double currentFps = 0.0;
    double currentBitrate = 0.0;
    uint64_t durationMs = 0;
  };
  struct SettingsEnforcement {
    std::string state = "unknown";
    std::string game_store_id;
    bool restart_required = false;
    bool backup_available = false;
    int64_t backup_timestamp_ms = 0;
    std::string last_violation_rule_id;
    std::string last_error;
  };

  bool isRecording = false;
  bool isPaused = false;
  std::string phase = "idle";
  bool gameDetected = false;
  bool overlayVisible = false;
  bool statsOverlayEnabled = false;
  bool windowFocused = false;
  bool windowMinimized = false;
  bool windowAspectOk = true;
  bool gameWindowResolved = true;
  std::string presentationState;
  Rect gameWindowRect;
  uint64_t gameWindowId = 0;
  std::string pauseReason;
  std::vector<std::string> pauseReasons;
  std::string currentGame;
  std::string gameSlug;
  // How old the game detection above is, in milliseconds (it comes from the
  // game monitor's last pass); empty before the first.
  std::optional<int64_t> detectionAgeMs;
  std::string currentRecordingPath;
  Config config;
  bool micEnabled = false;
  bool micMuted = false;
  // A recording runs without sound (no system audio could be had).
  bool videoOnly = false;
  // The system audio is silence for now: its output went away and no other
  // is the default (the sound track goes on; the microphone is still mixed).
  bool systemAudioOutputMissing = false;
  Stats stats;
  std::optional<RecorderPerfStats> perf;
  std::optional<RecorderError> lastTerminalError;
  SettingsEnforcement settings_enforcement;
};

struct PingSnapshot {
  bool recording = false;
  bool uploading = false;
  int32_t pendingUploads = 0;
};

// What keeps the service from doing all of its work now, for GET /health:
// a code of the environment check and, in words, why.
struct HealthProblem {
  std::string code;
  std::string reason;
};

// One watched game. Wide strings hold one code point per element.
struct MonitoredGame {
  int32_t igdbId = 0;
  std::string slug;
  std::wstring exe;
  std::wstring name;
  std::string gameStoreId;
  std::string store;
  std::string storeGameId;
  bool enabled = true;
  bool freePlay = false;
  std::vector<std::wstring> cmdlineContainsAny;  // already lower case
};

struct EnvReport {
  std::vector<UiErrorDirective> blockers;
  std::vector<UiErrorDirective> warnings;
  std::optional<bool> encoder_confirmed;
};

struct DebugToastResult {
  bool ok = false;
  std::string id;
  std::string category;
  std::string title;
  std::string message;
  std::string toastImage;
};

struct StoreInstallRoot {
  std::string store;
  std::wstring path;  // lower case, backslashes, ends in a backslash
};

struct SettingsEnforcementTarget {
  std::string gameStoreId;
  int32_t igdbId = 0;
  std::string slug;
  std::string exeName;
  nlohmann::json settingsEnforcement = nlohmann::json::object();
  nlohmann::json runtimeTokens = nlohmann::json::object();  // string values only
};

struct MicStateSnapshot {
  float level = 0.0f;
  bool muted = false;
  bool enabled = false;
};

struct ConnectionHealthSnapshot {
  bool healthy = false;
  int32_t consecutiveFailures = 0;
  int64_t lastSuccessAgoS = 0;
};

// The uploader's settings, read and replaced whole.
struct UploaderConfig {
  uint64_t maxBandwidthBps = 0;  // bytes/s; 0 = no cap
  bool pauseWhileRecording = true;
  uint32_t fileStabilitySeconds = 2;
  uint64_t minVideoSizeBytes = 1048576;
  int32_t maxRetries = 3;
};

// What the last look at the recordings folders that a scan asked for did.
struct ScanOutcome {
  bool looking = false;  // one runs now
  bool done = false;     // one ended since the start (the counts are its)
  int32_t registered = 0;
  int32_t moved = 0;
  int32_t withdrawn = 0;
  int32_t replaced = 0;
  int32_t removed = 0;
  int32_t skipped = 0;
  std::string error;  // why the store refused a recording; empty: it did not
};

struct UploaderStatus {
  bool isRunning = false;
  bool isPaused = false;
  bool isUploading = false;
  bool pausedForRecording = false;
  std::string authState = "ok";
  int64_t pendingSessions = 0;
  int64_t pendingFiles = 0;
  std::vector<std::string> pendingFileNames;  // at most 20, in upload order
  uint64_t totalUploaded = 0;
  uint64_t totalFailed = 0;
  uint64_t bytesUploaded = 0;
  uint64_t currentBandwidthBps = 0;  // bytes/s over the last 10 s
  std::string currentSessionId;
  std::string currentFileType;
  std::string currentFile;
  std::string currentFilePath;
  uint64_t currentFileSize = 0;
  uint64_t currentFileBytesUploaded = 0;
  int32_t currentFileProgress = 0;  // percent
  std::string lastError;
  // Files waiting for a user other than the one signed in: each recording
  // goes to the account that recorded it.
  int64_t waitingForOwner = 0;
  ScanOutcome scan;
  // The epoch means no upload yet.
  std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> lastUploadTime{};
};

}  // namespace corvanta::service
