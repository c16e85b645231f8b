// Transcription and preprocessor routes.
// One function per route; the route table registers them in its order.
// Threads: HTTP workers, several at once. No state and no lock of their own;
// hooks are entered from several workers at once and must allow it.
#pragma once

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::api {

// GET /api/preprocessor/config
void handlePreprocessorConfigGet(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// PUT /api/preprocessor/config
void handlePreprocessorConfigPut(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/transcribe/recommended
void handleTranscribeRecommended(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/transcribe/privacy-gate
void handleTranscribePrivacyGate(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/transcribe/jobs
void handleTranscribeJobs(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/transcribe/run
void handleTranscribeRun(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/transcribe/file
void handleTranscribeFile(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/transcribe/models
void handleTranscribeModels(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/transcribe/download
void handleTranscribeDownload(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// DELETE /api/transcribe/model/([A-Za-z0-9._\-]+): the model id is the first capture
void handleTranscribeModelDelete(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/transcribe/models-path
void handleTranscribeModelsPathGet(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/transcribe/models-path
void handleTranscribeModelsPathSet(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api
