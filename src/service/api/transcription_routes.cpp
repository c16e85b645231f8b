#include "service/api/transcription_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"
#include "util/logger.h"

namespace corvanta::service::api {

using api_detail::answerNotImplemented;
using api_detail::requireHook;

void handlePreprocessorConfigGet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.preprocessorConfigProvider, response, "Preprocessor config not available")) return;
  answerNotImplemented(response);
}

void handlePreprocessorConfigPut(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.preprocessorConfigUpdateHandler, response, "Preprocessor config not available")) return;
  if (!requireHook(server.preprocessorConfigProvider, response, "Preprocessor config not available")) return;
  answerNotImplemented(response);
}

void handleTranscribeRecommended(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.transcribePlannerProvider, response, "Transcribe planner not available")) return;
  answerNotImplemented(response);
}

void handleTranscribePrivacyGate(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.privacyGateProvider, response, "Privacy gate not available")) return;
  answerNotImplemented(response);
}

void handleTranscribeJobs(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.transcriptionJobsProvider, response, "Transcription jobs not available")) return;
  answerNotImplemented(response);
}

void handleTranscribeRun(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  LOG_EVENT(util::LogLevel::INFO, "http.request", {{"method", "POST"}, {"path", "/api/transcribe/run"}});
  if (!requireHook(server.onDemandTranscriptionHandler, response, "On-demand transcription not available")) return;
  answerNotImplemented(response);
}

void handleTranscribeFile(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  LOG_EVENT(util::LogLevel::INFO, "http.request", {{"method", "POST"}, {"path", "/api/transcribe/file"}});
  if (!requireHook(server.fileTranscriptionHandler, response, "File transcription not available")) return;
  answerNotImplemented(response);
}

void handleTranscribeModels(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  LOG_EVENT_THROTTLED(util::LogLevel::INFO, "http.request", "http.transcribe.models", 5000,
                      {{"method", "GET"}, {"path", "/api/transcribe/models"}});
  if (!requireHook(server.transcribeModelsProvider, response, "Transcribe models not available")) return;
  answerNotImplemented(response);
}

void handleTranscribeDownload(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  LOG_EVENT(util::LogLevel::INFO, "http.request", {{"method", "POST"}, {"path", "/api/transcribe/download"}});
  if (!server.transcribeDownloadHandler) {
    LOG_EVENT(util::LogLevel::WARN, "http.request",
              {{"path", "/api/transcribe/download"}, {"status", "unavailable"}, {"reason", "callback_not_set"}});
    http_server_detail::setErrorResponse(response, 503, "Transcribe download not available");
    return;
  }
  answerNotImplemented(response);
}

void handleTranscribeModelDelete(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.transcribeDeleteHandler, response, "Transcribe delete not available")) return;
  answerNotImplemented(response);
}

void handleTranscribeModelsPathGet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.transcribeModelsPathProvider, response, "Transcribe models-path not available")) return;
  answerNotImplemented(response);
}

void handleTranscribeModelsPathSet(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  if (!requireHook(server.transcribeModelsPathUpdateHandler, response, "Transcribe models-path not available")) return;
  answerNotImplemented(response);
}

}  // namespace corvanta::service::api
