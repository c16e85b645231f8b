#include "echo_hooks.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/http/token_store.h"

namespace http_test {

namespace {

using namespace corvanta::service;
using nlohmann::json;

// What the hooks were given, as the service's components would keep it.
struct Kept {
  std::vector<MonitoredGame> games;
  std::string selection;
  std::vector<StoreInstallRoot> storeRoots;
  std::vector<SettingsEnforcementTarget> enforcement;
  std::map<std::string, std::wstring> labels;
  bool statsOverlay = false;
  HotkeySettings hotkeys;
  RecorderWarningSettings warnings;
  UploaderConfig uploaderConfig;
  bool autoUpload = true;
  std::string uploaderAction;
  std::string uploaderSession;
  json preprocessor = json::object();
  json micConfig = json::object();
  json ptt = json::object();
  std::wstring recordingsPath = L"/home/user/Movies/CorvantaCaptures";
  std::string deleted;
  std::string language = "en";
  json modelsPath = json{{"path", "/home/user/models"}};
  std::string model;
  std::string transcribed;
  std::string lobby[4];
  bool lobbySet = false;
  std::string token;
  bool recording = false;
  bool paused = false;
  int micTestSeconds = 0;
};

std::mutex mutex;
Kept kept;

template <class Fn>
auto locked(Fn&& fn) {
  std::lock_guard lock(mutex);
  return fn(kept);
}

// A wide text's code points as bytes (those past ASCII folded), for the
// answers that echo it in a narrow field.
std::string narrowed(const std::wstring& wide) {
  std::string out;
  for (const wchar_t c : wide) out += static_cast<char>(c & 0x7f);
  return out;
}

}  // namespace

void resetEchoHooks() {
  std::lock_guard lock(mutex);
  kept = Kept{};
}

void installEchoHooks(HttpServer& server) {
  server.configUpdateCallback = [] {};
  server.authenticatedProvider = [] { return TokenStore::instance().hasValidToken(); };
  server.authUpdateHandler = [](const std::string& token) {
    return locked([&](Kept& k) {
      k.token = token;
      return !token.empty();
    });
  };
  server.gamesRefreshCallback = [] { return true; };
  server.monitorRescanCallback = [] {};
  server.monitorTargetUpdateHandler = [](const std::vector<MonitoredGame>& targets, std::string& error) {
    if (targets.size() > 1000) {
      error = "too many targets";
      return false;
    }
    return locked([&](Kept& k) {
      k.games = targets;
      return true;
    });
  };
  server.monitorSelectionUpdateHandler = [](const std::string& id, std::string& error) {
    return locked([&](Kept& k) {
      for (const MonitoredGame& game : k.games) {
        if (game.gameStoreId == id || game.slug == id) {
          k.selection = id;
          return true;
        }
      }
      error = "no watched game " + id;
      return false;
    });
  };
  server.storeRootsUpdateHandler = [](const std::vector<StoreInstallRoot>& roots, std::string&) {
    return locked([&](Kept& k) {
      k.storeRoots = roots;
      return true;
    });
  };
  server.overlayToggleCallback = [] { return true; };
  server.statsOverlayCallback = [](bool enabled) {
    return locked([&](Kept& k) {
      k.statsOverlay = enabled;
      return true;
    });
  };
  server.preflightLabelsSink = [](std::map<std::string, std::wstring> labels) {
    locked([&](Kept& k) { k.labels = std::move(labels); });
  };
  server.debugToastCallback = [] {
    return locked([](Kept& k) {
      DebugToastResult toast;
      toast.ok = true;
      toast.id = "toast";
      toast.title = k.selection;
      toast.message = k.labels.empty() ? "" : narrowed(k.labels.begin()->second);
      return toast;
    });
  };
  server.debugOverlayCycleCallback = [](int type) { return "overlay-" + std::to_string(type); };
  server.recordStartHandler = []() -> std::optional<RecorderError> {
    return locked([](Kept& k) -> std::optional<RecorderError> {
      if (k.recording) return make_error(ErrorCode::ALREADY_RECORDING, {});
      k.recording = true;
      return std::nullopt;
    });
  };
  server.recordStopHandler = [](std::string& reason) {
    return locked([&](Kept& k) {
      if (!k.recording) reason = "not recording";
      const bool was = k.recording;
      k.recording = k.paused = false;
      return was;
    });
  };
  server.recordPauseHandler = [](std::string& reason) {
    return locked([&](Kept& k) {
      if (!k.recording) reason = "not recording";
      k.paused = k.recording;
      return k.recording;
    });
  };
  server.recordResumeHandler = [](std::string& reason) {
    return locked([&](Kept& k) {
      if (!k.paused) reason = "not paused";
      const bool was = k.paused;
      k.paused = false;
      return was;
    });
  };
  server.lobbySetHandler = [](const std::string& id, const std::string& code, const std::string& slug,
                              const std::string& quest) {
    return locked([&](Kept& k) {
      k.lobby[0] = id;
      k.lobby[1] = code;
      k.lobby[2] = slug;
      k.lobby[3] = quest;
      k.lobbySet = true;
      return true;
    });
  };
  server.lobbyClearHandler = [] { locked([](Kept& k) { k.lobbySet = false; }); };
  server.lobbyStatusProvider = [] {
    return locked([](Kept& k) {
      return k.lobbySet ? json{{"active", true},
                               {"lobby_id", k.lobby[0]},
                               {"lobby_code", k.lobby[1]},
                               {"game_slug", k.lobby[2]},
                               {"quest_id", k.lobby[3]}}
                        : json{{"active", false}};
    });
  };
  server.gamesProvider = [] { return locked([](Kept& k) { return k.games; }); };
  server.monitorTargetProvider = [] { return locked([](Kept& k) { return k.games; }); };
  server.recorderStatusProvider = [] {
    return locked([](Kept& k) {
      RecorderStatus status;
      status.isRecording = k.recording;
      status.isPaused = k.paused;
      status.phase = k.recording ? (k.paused ? "paused" : "recording") : "idle";
      status.currentGame = k.selection;
      for (const MonitoredGame& game : k.games) status.pauseReasons.push_back(game.slug);
      status.currentRecordingPath = narrowed(k.recordingsPath);
      status.micEnabled = k.micConfig.is_object() && k.micConfig.value("enabled", false);
      if (!k.deleted.empty()) status.lastTerminalError = make_error(ErrorCode::ENCODER_UNAVAILABLE, {k.deleted, {}, {}});
      status.settings_enforcement.game_store_id = k.selection;
      return status;
    });
  };
  server.pingSnapshotProvider = [] {
    return locked([](Kept& k) { return PingSnapshot{k.recording, false, static_cast<int32_t>(k.games.size())}; });
  };
  server.micStateProvider = [] { return MicStateSnapshot{0.5f, false, true}; };
  server.overlayGameSnapshotProvider = [] {
    return locked([](Kept& k) {
      HttpServer::OverlayGameSnapshot game;
      game.width = static_cast<int32_t>(k.games.size());
      game.focused = k.statsOverlay;
      return game;
    });
  };
  server.uploaderStatusProvider = [] {
    return locked([](Kept& k) {
      UploaderStatus status;
      status.isRunning = true;
      status.currentSessionId = k.uploaderSession;
      status.lastError = k.uploaderAction;
      status.pendingFileNames = {k.deleted};
      return status;
    });
  };
  server.uploaderHistoryProvider = [] {
    return locked([](Kept& k) { return json{{"history", json::array({k.uploaderAction, k.uploaderSession})}}; });
  };
  server.uploaderActionHandler = [](const std::string& action, std::string&, json& outcome) {
    return locked([&](Kept& k) {
      k.uploaderAction = action;
      outcome["count"] = action.size();
      return true;
    });
  };
  const auto sessionHook = [](const std::string& session, int& count, std::string& error) {
    return locked([&](Kept& k) {
      if (session.empty()) {
        error = "no session";
        return false;
      }
      k.uploaderSession = session;
      count = static_cast<int>(session.size());
      return true;
    });
  };
  server.uploaderReleaseHandler = sessionHook;
  server.pauseSessionHandler = sessionHook;
  server.resumeSessionHandler = sessionHook;
  server.autoUploadProvider = [] { return locked([](Kept& k) { return k.autoUpload; }); };
  server.autoUploadUpdateHandler = [](bool enabled, std::string&) {
    return locked([&](Kept& k) {
      k.autoUpload = enabled;
      return true;
    });
  };
  server.uploaderConfigProvider = [] { return locked([](Kept& k) { return k.uploaderConfig; }); };
  server.uploaderConfigUpdateHandler = [](const UploaderConfig& config) {
    locked([&](Kept& k) { k.uploaderConfig = config; });
  };
  server.hotkeySettingsProvider = [] { return locked([](Kept& k) { return k.hotkeys; }); };
  server.hotkeySettingsUpdateHandler = [](const HotkeySettings& settings, std::string&) {
    return locked([&](Kept& k) {
      k.hotkeys = settings;
      return true;
    });
  };
  server.warningSettingsProvider = [] { return locked([](Kept& k) { return k.warnings; }); };
  server.warningSettingsUpdateHandler = [](const RecorderWarningSettings& settings, std::string&) {
    return locked([&](Kept& k) {
      k.warnings = settings;
      return true;
    });
  };
  server.settingsEnforcementSyncHandler = [](const std::vector<SettingsEnforcementTarget>& targets,
                                             std::string& message) {
    return locked([&](Kept& k) {
      k.enforcement = targets;
      message = std::to_string(targets.size()) + " targets";
      return true;
    });
  };
  const auto enforcementAction = [](const std::string& id, std::string& error) {
    return locked([&](Kept& k) {
      for (const SettingsEnforcementTarget& target : k.enforcement) {
        if (target.gameStoreId == id) return true;
      }
      error = "unknown game " + id;
      return false;
    });
  };
  server.settingsEnforcementApplyHandler = enforcementAction;
  server.settingsEnforcementRestoreHandler = enforcementAction;
  server.settingsEnforcementStatusProvider = [](const std::string& id) {
    return locked([&](Kept& k) {
      for (const SettingsEnforcementTarget& target : k.enforcement) {
        if (target.gameStoreId == id) {
          return json{{"game_store_id", id}, {"settings", target.settingsEnforcement}, {"tokens", target.runtimeTokens}};
        }
      }
      return json{{"game_store_id", id}, {"state", "unknown"}};
    });
  };
  server.preprocessorConfigProvider = [] { return locked([](Kept& k) { return k.preprocessor; }); };
  server.preprocessorConfigUpdateHandler = [](const json& config) {
    locked([&](Kept& k) { k.preprocessor = config; });
  };
  server.audioDevicesProvider = [] {
    return json{{"devices", json::array({json{{"id", "default"}, {"name", "Microphone"}, {"isDefault", true}}})}};
  };
  server.micConfigProvider = [] { return locked([](Kept& k) { return k.micConfig; }); };
  server.micConfigUpdateHandler = [](const json& patch) {
    return locked([&](Kept& k) {
      HttpServer::MicConfigSetResult result;
      if (!patch.is_object()) {
        result = {false, "invalid", "the patch is not an object", 400};
        return result;
      }
      k.micConfig.merge_patch(patch);
      return result;
    });
  };
  server.pttConfigProvider = [] { return locked([](Kept& k) { return k.ptt; }); };
  server.pttConfigUpdateHandler = [](const json& config) {
    return locked([&](Kept& k) {
      k.ptt = config;
      return json{{"ok", true}, {"config", config}};
    });
  };
  server.micMeterProvider = [] { return json{{"level", 0.25}, {"peak", 0.5}}; };
  server.micTestHandler = [](int seconds, std::string& path, std::string&) {
    return locked([&](Kept& k) {
      k.micTestSeconds = seconds;
      path = "/tmp/mic-test-" + std::to_string(seconds) + ".wav";
      return true;
    });
  };
  server.micTestStopCallback = [] { locked([](Kept& k) { k.micTestSeconds = 0; }); };
  server.transcribePlannerProvider = [] {
    return locked([](Kept& k) { return json{{"recommended", k.model}, {"language", k.language}}; });
  };
  server.transcribeModelsProvider = [] {
    return locked([](Kept& k) { return json{{"models", json::array({k.model})}}; });
  };
  server.transcribeDownloadHandler = [](const std::string& model, std::string& enqueued, std::string&) {
    return locked([&](Kept& k) {
      k.model = model;
      enqueued = "queued " + model;
      return true;
    });
  };
  server.transcribeDeleteHandler = [](const std::string& model, std::string& error) {
    return locked([&](Kept& k) {
      if (model != k.model) {
        error = "no model " + model;
        return false;
      }
      k.model.clear();
      return true;
    });
  };
  server.transcribeModelsPathProvider = [] { return locked([](Kept& k) { return k.modelsPath; }); };
  server.transcribeModelsPathUpdateHandler = [](const std::string& path, bool moveExisting, json& outcome,
                                                std::string& error) {
    return locked([&](Kept& k) {
      if (path.empty()) {
        error = "empty path";
        return false;
      }
      k.modelsPath = json{{"path", path}};
      outcome["moved"] = moveExisting;
      return true;
    });
  };
  server.privacyGateProvider = [] { return json{{"allowed", true}}; };
  server.transcriptionJobsProvider = [] {
    return locked([](Kept& k) { return json{{"jobs", json::array({k.transcribed})}}; });
  };
  server.onDemandTranscriptionHandler = [](const std::string& session, std::string& job, std::string& error,
                                           std::string& code, std::string& model) {
    return locked([&](Kept& k) {
      if (session.empty()) {
        error = "no session";
        code = "SESSION_REQUIRED";
        return false;
      }
      k.transcribed = session;
      job = "job-" + session;
      model = k.model;
      return true;
    });
  };
  server.fileTranscriptionHandler = [](const std::string& path, const std::string& language, json& transcript,
                                       std::string& code, std::string& error) {
    if (path.empty()) {
      code = "PATH_REQUIRED";
      error = "no path";
      return false;
    }
    transcript = json{{"path", path}, {"language", language}, {"segments", json::array()}};
    return true;
  };
  server.transcriptionLanguageProvider = [] { return locked([](Kept& k) { return k.language; }); };
  server.transcriptionLanguageUpdateHandler = [](const std::string& language, std::string&) {
    return locked([&](Kept& k) {
      k.language = language;
      return true;
    });
  };
  server.recordingsPathProvider = [] { return locked([](Kept& k) { return k.recordingsPath; }); };
  server.recordingsPathUpdateHandler = [](const std::wstring& path, std::string& error) {
    return locked([&](Kept& k) {
      if (path.empty()) {
        error = "empty path";
        return false;
      }
      k.recordingsPath = path;
      return true;
    });
  };
  server.localDeleteHandler = [](const std::string& recording, const std::string& dbId, bool filesOnly,
                                 const std::string& game, std::string&) {
    return locked([&](Kept& k) {
      k.deleted = recording + "/" + dbId + "/" + game + (filesOnly ? "/files" : "");
      return true;
    });
  };
  server.connectionHealthProvider = [] { return ConnectionHealthSnapshot{true, 0, 1}; };
  server.shutdownCallback = [] {};
  server.environmentCheckProvider = [] {
    return locked([](Kept& k) {
      EnvReport report;
      report.encoder_confirmed = k.recording;
      return report;
    });
  };
  // Degraded while a recording runs, so both of /health's answers are reached.
  server.healthProblemProvider = [] {
    return locked([](Kept& k) -> std::optional<HealthProblem> {
      if (!k.recording) return std::nullopt;
      return HealthProblem{"STATE_STORE_UNAVAILABLE", "the state store under " + narrowed(k.recordingsPath) + " is not open"};
    });
  };
}

}  // namespace http_test
