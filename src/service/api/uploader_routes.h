// Uploader routes: status, history, configuration, actions, session holds and the auto-upload flag.
// One function per route; the route table registers them in its order.
// Threads: HTTP workers, several at once. No state and no lock of their own:
// the uploader guards what its hooks touch, and a settings update is a read
// and a write of the whole configuration, not one step.
#pragma once

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::api {

// GET /api/uploader/status
void handleUploaderStatus(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/uploader/history
void handleUploaderHistory(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/uploader/config
void handleUploaderConfigGet(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// PUT /api/uploader/config
void handleUploaderConfigPut(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/uploader/action
void handleUploaderAction(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/uploader/release
void handleUploaderRelease(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/uploader/session-pause
void handleUploaderSessionPause(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/uploader/session-resume
void handleUploaderSessionResume(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/uploader/auto
void handleUploaderAutoGet(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// PUT /api/uploader/auto
void handleUploaderAutoPut(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api
