#include "service/api/transcription_routes.h"

#include <optional>
#include <string>

#include "service/api/route_support.h"
#include "service/http/http_server.h"
#include "util/logger.h"

namespace corvanta::service::api {

using api_detail::requireHook;
using api_detail::sendDocument;
using api_detail::stringMember;
using http_server_detail::sendJsonResponse;
using http_server_detail::setErrorResponse;
using nlohmann::json;

namespace {

constexpr unsigned long long kModelsArrivalIntervalMs = 5000;

std::string orText(const std::string& value, const char* fallback) {
  return value.empty() ? fallback : value;
}

}  // namespace

void handlePreprocessorConfigGet(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.preprocessorConfigProvider, response, "Preprocessor config not available")) return;
  sendDocument(response, server.preprocessorConfigProvider(), true);
}

void handlePreprocessorConfigPut(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!server.preprocessorConfigUpdateHandler || !server.preprocessorConfigProvider) {
    setErrorResponse(response, 503, "Preprocessor config not available");
    return;
  }
  http_server_detail::handleJsonRequest(request, response, [&](const json& body) {
    // The whole body, of whatever type: the preprocessor judges it.
    server.preprocessorConfigUpdateHandler(body);
    LOG_EVENT(util::LogLevel::INFO, "http.request",
              {{"method", "PUT"}, {"path", "/api/preprocessor/config"}, {"status", "ok"}});
    sendJsonResponse(response, json{{"success", true},
                                    {"message", "Preprocessor configuration updated"},
                                    {"config", server.preprocessorConfigProvider()}});
  });
}

void handleTranscribeRecommended(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.transcribePlannerProvider, response, "Transcribe planner not available")) return;
  sendDocument(response, server.transcribePlannerProvider(), true);
}

void handleTranscribePrivacyGate(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.privacyGateProvider, response, "Privacy gate not available")) return;
  sendDocument(response, server.privacyGateProvider(), true);
}

void handleTranscribeJobs(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.transcriptionJobsProvider, response, "Transcription jobs not available")) return;
  sendDocument(response, server.transcriptionJobsProvider(), false);
}

void handleTranscribeRun(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  LOG_EVENT(util::LogLevel::INFO, "http.request", {{"method", "POST"}, {"path", "/api/transcribe/run"}});
  if (!requireHook(server.onDemandTranscriptionHandler, response, "On-demand transcription not available")) return;
  http_server_detail::handleJsonRequest(request, response, [&](const json& body) {
    const std::string sessionId = stringMember(body, {"sessionId"}).value_or("");
    if (sessionId.empty()) {
      setErrorResponse(response, 400, "Missing 'sessionId' field");
      return;
    }
    std::string jobId;
    std::string error;
    std::string code;
    std::string modelId;
    if (server.onDemandTranscriptionHandler(sessionId, jobId, error, code, modelId)) {
      sendJsonResponse(response, json{{"sessionId", sessionId}, {"jobId", jobId}});
      return;
    }
    LOG_EVENT(util::LogLevel::WARN, "http.request",
              {{"path", "/api/transcribe/run"},
               {"session_id", sessionId},
               {"status", "failed"},
               {"code", orText(code, "(none)")},
               {"error", orText(error, "transcribe failed")}});
    if (code == "MODEL_NOT_INSTALLED") {
      sendJsonResponse(response,
                       json{{"error", orText(error, "model not installed")}, {"code", code}, {"modelId", modelId}},
                       409);
      return;
    }
    setErrorResponse(response, 400, orText(error, "transcribe failed"));
  });
}

void handleTranscribeFile(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  LOG_EVENT(util::LogLevel::INFO, "http.request", {{"method", "POST"}, {"path", "/api/transcribe/file"}});
  if (!requireHook(server.fileTranscriptionHandler, response, "File transcription not available")) return;
  http_server_detail::handleJsonRequest(request, response, [&](const json& body) {
    const std::string path = stringMember(body, {"path"}).value_or("");
    if (path.empty()) {
      setErrorResponse(response, 400, "Missing 'path' field");
      return;
    }
    const std::string language = stringMember(body, {"language"}).value_or("");  // anything else means none
    json transcript;
    std::string errorCode;
    std::string error;
    if (server.fileTranscriptionHandler(path, language, transcript, errorCode, error)) {
      sendJsonResponse(response, json{{"success", true}, {"transcript", transcript}});
      return;
    }
    LOG_EVENT(util::LogLevel::WARN, "http.request",
              {{"path", "/api/transcribe/file"},
               {"status", "failed"},
               {"error_code", orText(errorCode, "(none)")},
               {"error", orText(error, "transcribe failed")}});
    json answer{{"error", orText(error, "transcribe failed")}};
    if (!errorCode.empty()) answer["errorCode"] = errorCode;
    sendJsonResponse(response, answer, 422);
  });
}

void handleTranscribeModels(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  // The application polls this; one arrival line per interval is enough.
  LOG_EVENT_THROTTLED(util::LogLevel::INFO, "http.request", "http.transcribe.models", kModelsArrivalIntervalMs,
                      {{"method", "GET"}, {"path", "/api/transcribe/models"}});
  if (!requireHook(server.transcribeModelsProvider, response, "Transcribe models not available")) return;
  sendDocument(response, server.transcribeModelsProvider(), true);
}

void handleTranscribeDownload(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  LOG_EVENT(util::LogLevel::INFO, "http.request", {{"method", "POST"}, {"path", "/api/transcribe/download"}});
  if (!server.transcribeDownloadHandler) {
    LOG_EVENT(util::LogLevel::WARN, "http.request",
              {{"path", "/api/transcribe/download"}, {"status", "unavailable"}, {"reason", "callback_not_set"}});
    setErrorResponse(response, 503, "Transcribe download not available");
    return;
  }
  http_server_detail::handleJsonRequest(request, response, [&](const json& body) {
    const std::optional<std::string> member = stringMember(body, {"modelId"});
    if (!member) {
      LOG_EVENT(util::LogLevel::WARN, "http.request",
                {{"path", "/api/transcribe/download"}, {"status", "bad_request"}, {"reason", "missing_modelId"}});
      setErrorResponse(response, 400, "Missing 'modelId' field");
      return;
    }
    const std::string& modelId = *member;
    std::string enqueueResult;
    std::string error;
    if (server.transcribeDownloadHandler(modelId, enqueueResult, error)) {
      LOG_EVENT(util::LogLevel::INFO, "http.request",
                {{"path", "/api/transcribe/download"},
                 {"model_id", modelId},
                 {"status", "ok"},
                 {"enqueue_result", enqueueResult}});
      sendJsonResponse(response, json{{"modelId", modelId}, {"status", enqueueResult}});
      return;
    }
    LOG_EVENT(util::LogLevel::ERROR, "http.request",
              {{"path", "/api/transcribe/download"},
               {"model_id", modelId},
               {"status", "failed"},
               {"error", orText(error, "download failed")}});
    setErrorResponse(response, 400, orText(error, "download failed"));
  });
}

void handleTranscribeModelDelete(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.transcribeDeleteHandler, response, "Transcribe delete not available")) return;
  // The route's pattern guarantees one non-empty capture.
  const std::string modelId = request.matches[1];
  std::string error;
  if (!server.transcribeDeleteHandler(modelId, error)) {
    setErrorResponse(response, 400, orText(error, "delete failed"));
    return;
  }
  sendJsonResponse(response, json{{"modelId", modelId}, {"deleted", true}});
}

void handleTranscribeModelsPathGet(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.transcribeModelsPathProvider, response, "Transcribe models-path not available")) return;
  sendDocument(response, server.transcribeModelsPathProvider(), false);
}

void handleTranscribeModelsPathSet(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.transcribeModelsPathUpdateHandler, response, "Transcribe models-path not available")) return;
  http_server_detail::handleJsonRequest(request, response, [&](const json& body) {
    const std::optional<std::string> member = stringMember(body, {"path"});
    if (!member) {
      setErrorResponse(response, 400, "Missing 'path' field");
      return;
    }
    const std::string& path = *member;
    bool moveExisting = false;
    if (const auto it = body.find("moveExisting"); it != body.end()) {
      if (!it->is_boolean()) {
        setErrorResponse(response, 400, "'moveExisting' must be true or false");
        return;
      }
      moveExisting = it->get<bool>();
    }
    json outcome;
    std::string error;
    if (!server.transcribeModelsPathUpdateHandler(path, moveExisting, outcome, error)) {
      setErrorResponse(response, 400, orText(error, "models-path update failed"));
      return;
    }
    sendJsonResponse(response, json{{"success", true}, {"outcome", outcome}});
  });
}

}  // namespace corvanta::service::api
