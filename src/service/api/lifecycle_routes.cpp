#include "service/api/lifecycle_routes.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "platform/thread_name.h"
#include "service/api/route_support.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"
#include "util/json_capped.h"
#include "util/logger.h"
#include "util/thread_guard.h"

namespace corvanta::service::api {

namespace {

struct Activity {
  bool recording = false;
  bool uploading = false;
  int32_t pendingUploads = 0;
};

// Which hooks a route asks, and in which order: the recorder-status hook
// pauses or resumes a recording as a side effect, so each route calls only
// what it needs.
enum class ActivitySources { RecorderThenUploader, UploaderThenRecorder, UploaderOnly };

int32_t clampToInt32(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

Activity takeActivity(const HttpServer& server, ActivitySources sources) {
  Activity activity;
  if (server.pingSnapshotProvider) {
    const PingSnapshot snapshot = server.pingSnapshotProvider();
    activity.recording = snapshot.recording;
    activity.uploading = snapshot.uploading;
    activity.pendingUploads = snapshot.pendingUploads;
    return activity;
  }
  auto readRecorder = [&] {
    if (server.recorderStatusProvider) activity.recording = server.recorderStatusProvider().isRecording;
  };
  auto readUploader = [&] {
    if (!server.uploaderStatusProvider) return;
    const UploaderStatus status = server.uploaderStatusProvider();
    activity.uploading = status.isUploading;
    activity.pendingUploads = clampToInt32(status.pendingFiles);
  };
  switch (sources) {
    case ActivitySources::RecorderThenUploader:
      readRecorder();
      readUploader();
      break;
    case ActivitySources::UploaderThenRecorder:
      readUploader();
      readRecorder();
      break;
    case ActivitySources::UploaderOnly:
      readUploader();
      break;
  }
  return activity;
}

}  // namespace

// Reaches the server's private clocks and flags for the routes below.
struct LifecycleRoutes {
  static void ping(HttpServer& server, HttpResponse& response) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (now - server.lastPingMs.load() <= 999) {
      response.status = 429;
      response.setContent(R"({"error":"rate_limited"})", "application/json");
      return;
    }
    server.lastPingMs.store(now);
    const Activity activity = takeActivity(server, ActivitySources::RecorderThenUploader);
    http_server_detail::sendJsonResponse(response, nlohmann::json{{"busy", activity.recording || activity.uploading},
                                                                  {"recording", activity.recording},
                                                                  {"uploading", activity.uploading},
                                                                  {"pendingUploads", activity.pendingUploads}});
  }

  static void health(HttpServer& server, HttpResponse& response) {
    const TokenStore& store = TokenStore::instance();
    const bool authenticated = store.hasValidToken();
    const int64_t exp = store.expiresAt();
    const Activity activity = takeActivity(server, ActivitySources::UploaderThenRecorder);
    const auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - server.startTime).count();
    nlohmann::json body{{"status", "ok"},
                        {"authenticated", authenticated},
                        {"tokenExpiresAt", nullptr},
                        {"pendingUploads", activity.pendingUploads},
                        {"recording", activity.recording},
                        {"uptime", clampToInt32(uptime)}};
    if (exp >= 1) body["tokenExpiresAt"] = exp;
    // Alive, but not all is well: said here too, not only in the environment check.
    if (server.healthProblemProvider) {
      if (const std::optional<HealthProblem> problem = server.healthProblemProvider()) {
        body["status"] = "degraded";
        body["code"] = problem->code;
        body["reason"] = problem->reason;
      }
    }
    http_server_detail::sendJsonResponse(response, body);
  }

  static void heartbeat(HttpServer& server, HttpResponse& response) {
    server.lastLivenessTime.store(std::chrono::steady_clock::now());
    response.setContent("{}", "application/json");
  }

  static void shutdown(HttpServer& server, HttpResponse& response) {
    bool expected = false;
    if (!server.shutdownRequested.compare_exchange_strong(expected, true)) {
      http_server_detail::sendJsonResponse(response,
                                           nlohmann::json{{"already_shutting_down", true}, {"pending_uploads", 0}});
      return;
    }
    const int32_t pending = takeActivity(server, ActivitySources::UploaderOnly).pendingUploads;
    http_server_detail::sendJsonResponse(response, nlohmann::json{{"pending_uploads", pending}});
    LOG_EVENT(util::LogLevel::INFO, "http.shutdown_requested", {{"pending_uploads", std::to_string(pending)}});
    if (!server.shutdownCallback) return;
    // The pause lets the answer leave before the service starts to wind down.
    util::startThread("HttpShutdown", [callback = server.shutdownCallback] {
      platform::name_current_thread("HttpShutdown");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      try {
        callback();
      } catch (const std::exception& e) {
        LOG_EVENT(util::LogLevel::ERROR, "http.shutdown_failed", {{"error", e.what()}});
      } catch (...) {
        LOG_EVENT(util::LogLevel::ERROR, "http.shutdown_failed", {{"error", "unknown exception"}});
      }
    }).detach();
  }
};

void handlePing(HttpServer& server, const HttpRequest&, HttpResponse& response) {
  LifecycleRoutes::ping(server, response);
}

void handleHealth(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  LifecycleRoutes::health(server, response);
}

void handleAuthToken(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  nlohmann::json body;
  if (!http_server_detail::readJsonBody(request, response, body, nullptr)) return;
  try {
    std::string token = util::jsonGetStringCapped(body, "token", 8192, "");
    if (token.empty()) token = util::jsonGetStringCapped(body, "access_token", 8192, "");
    if (token.empty()) {
      http_server_detail::setErrorResponse(response, 400, "Missing token \u2014 send {\"token\": \"...\"}");
      return;
    }
    // A token that cannot sign anybody in is refused as it is, and whoever
    // is signed in stays so.
    if (const std::optional<SignInRefusal> refused = signInRefusal(token)) {
      LOG_EVENT(util::LogLevel::WARN, "http.request",
                {{"method", "POST"}, {"path", "/auth/token"}, {"status", "refused"}, {"reason", refused->code}});
      http_server_detail::sendJsonResponse(
          response, nlohmann::json{{"success", false}, {"error", refused->message}, {"code", refused->code}},
          refused->status);
      return;
    }
    TokenStore::instance().setToken(token);
    const bool success = server.authUpdateHandler && server.authUpdateHandler(token);
    if (!success) TokenStore::instance().clear();
    LOG_EVENT(util::LogLevel::INFO, "http.request",
              {{"method", "POST"}, {"path", "/auth/token"}, {"status", success ? "ok" : "error"}});
    http_server_detail::sendJsonResponse(response, nlohmann::json{{"success", success}});
  } catch (const std::exception& e) {
    http_server_detail::answerHandlerException(request, response, e);
  }
}

void handleHeartbeat(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  LifecycleRoutes::heartbeat(server, response);
}

void handleShutdown(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  LifecycleRoutes::shutdown(server, response);
}

}  // namespace corvanta::service::api
