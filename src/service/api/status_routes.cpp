#include "service/api/status_routes.h"

#include <string>

#include "service/api/route_support.h"
#include "service/http/http_server.h"
#include "service/http/http_server_detail.h"
#include "service/recording/recorder_error.h"

namespace corvanta::service::api {

namespace status_routes_detail {

namespace {

nlohmann::json textOrNull(const std::string& text) { return text.empty() ? nlohmann::json() : nlohmann::json(text); }

}  // namespace

nlohmann::json recorderToJson(const RecorderStatus& s) {
  nlohmann::json out = {
      {"isRecording", s.isRecording},
      {"isPaused", s.isPaused},
      {"phase", s.phase},
      {"gameDetected", s.gameDetected},
      {"overlayVisible", s.overlayVisible},
      {"statsOverlayEnabled", s.statsOverlayEnabled},
      {"windowFocused", s.windowFocused},
      {"windowMinimized", s.windowMinimized},
      {"windowAspectOk", s.windowAspectOk},
      {"gameWindowResolved", s.gameWindowResolved},
      {"presentationState", s.presentationState},
      {"gameWindowRect",
       {{"x", s.gameWindowRect.x},
        {"y", s.gameWindowRect.y},
        {"width", s.gameWindowRect.width},
        {"height", s.gameWindowRect.height}}},
      {"gameWindowId", s.gameWindowId == 0 ? std::string() : std::to_string(s.gameWindowId)},
      {"pauseReason", s.pauseReason},
      {"pauseReasons", s.pauseReasons},
      {"currentGame", s.currentGame},
      {"gameSlug", s.gameSlug},
      {"currentRecordingPath", s.currentRecordingPath},
      {"micEnabled", s.micEnabled},
      {"micMuted", s.micMuted},
      {"videoOnly", s.videoOnly},
      {"systemAudioOutputMissing", s.systemAudioOutputMissing},
      {"config",
       {{"width", s.config.width},
        {"height", s.config.height},
        {"fps", s.config.fps},
        {"bitrate", s.config.bitrate},
        {"codec", s.config.codec}}},
      {"stats",
       {{"framesCaptured", s.stats.framesCaptured},
        {"framesEncoded", s.stats.framesEncoded},
        {"framesDropped", s.stats.framesDropped},
        {"currentFps", s.stats.currentFps},
        {"currentBitrate", s.stats.currentBitrate},
        {"durationMs", s.stats.durationMs},
        {"durationFormatted", http_server_detail::formatDuration(s.stats.durationMs)}}},
      {"perf", http_server_detail::perfStatsToJson(s.perf)},
      {"settings_enforcement",
       {{"state", s.settings_enforcement.state},
        {"game_store_id", s.settings_enforcement.game_store_id},
        {"restart_required", s.settings_enforcement.restart_required},
        {"backup_available", s.settings_enforcement.backup_available},
        {"backup_timestamp_ms", s.settings_enforcement.backup_timestamp_ms},
        {"last_violation_rule_id", textOrNull(s.settings_enforcement.last_violation_rule_id)},
        {"last_error", textOrNull(s.settings_enforcement.last_error)}}},
  };
  if (s.lastTerminalError) out["last_terminal_error"] = to_json(s.lastTerminalError->ui_error);
  // How old the game detection is: null before the monitor's first pass.
  out["detectionAgeMs"] = s.detectionAgeMs ? nlohmann::json(*s.detectionAgeMs) : nlohmann::json();
  return out;
}

nlohmann::json uploaderToJson(const UploaderStatus& u) {
  return {
      {"isRunning", u.isRunning},
      {"isPaused", u.isPaused},
      {"isUploading", u.isUploading},
      {"pausedForRecording", u.pausedForRecording},
      {"pendingSessions", u.pendingSessions},
      {"pendingFiles", u.pendingFiles},
      {"pendingFileNames", u.pendingFileNames},
      {"totalUploaded", u.totalUploaded},
      {"totalFailed", u.totalFailed},
      {"bytesUploaded", u.bytesUploaded},
      {"bytesUploadedFormatted", http_server_detail::formatBytes(u.bytesUploaded)},
      {"currentBandwidthBps", u.currentBandwidthBps},
      {"currentBandwidthFormatted", http_server_detail::formatBytes(u.currentBandwidthBps) + "/s"},
      {"currentFile", u.currentFile},
      {"currentFilePath", u.currentFilePath},
      {"currentFileSize", u.currentFileSize},
      {"currentFileBytesUploaded", u.currentFileBytesUploaded},
      {"currentFileProgress", u.currentFileProgress},
      {"currentSessionId", u.currentSessionId},
      {"currentFileType", u.currentFileType},
      {"authState", u.authState},
      {"lastError", u.lastError},
      {"lastUploadTime", http_server_detail::formatLocalTimestamp(u.lastUploadTime)},
      {"waitingForOwner", u.waitingForOwner},
      {"scan",
       {{"looking", u.scan.looking},
        {"done", u.scan.done},
        {"registered", u.scan.registered},
        {"moved", u.scan.moved},
        {"withdrawn", u.scan.withdrawn},
        {"replaced", u.scan.replaced},
        {"removed", u.scan.removed},
        {"skipped", u.scan.skipped},
        {"error", u.scan.error}}},
  };
}

}  // namespace status_routes_detail

void handleStatus(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  const nlohmann::json unavailable = {{"error", "Status provider not available"}};
  nlohmann::json doc = nlohmann::json::object();
  doc["version"] = "5.1.0";
  doc["authenticated"] = server.authenticatedProvider ? server.authenticatedProvider() : false;
  doc["recorder"] = server.recorderStatusProvider
                        ? status_routes_detail::recorderToJson(server.recorderStatusProvider())
                        : unavailable;
  doc["lobby"] = server.lobbyStatusProvider ? server.lobbyStatusProvider() : nlohmann::json{{"active", false}};
  if (server.connectionHealthProvider) {
    const ConnectionHealthSnapshot c = server.connectionHealthProvider();
    doc["connection"] = {{"healthy", c.healthy},
                         {"consecutiveFailures", c.consecutiveFailures},
                         {"lastSuccessAgoS", c.lastSuccessAgoS}};
  }
  doc["uploader"] = server.uploaderStatusProvider
                        ? status_routes_detail::uploaderToJson(server.uploaderStatusProvider())
                        : unavailable;
  api_detail::sendDocument(response, doc, true);
}

void handleRecorderStatus(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!api_detail::requireHook(server.recorderStatusProvider, response, "Recorder status not available")) return;
  api_detail::sendDocument(response, status_routes_detail::recorderToJson(server.recorderStatusProvider()), true);
}

}  // namespace corvanta::service::api
