// Sound-cue routes: settings, the sound of each event, preview, and the enabled flag.
// One function per route; the route table registers them in its order.
#pragma once

namespace corvanta::service {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace corvanta::service

namespace corvanta::service::api {

// GET /api/sound-cues
void handleSoundCuesGet(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// GET /api/settings/audio-cues
void handleAudioCuesGet(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// PUT /api/settings/audio-cues
void handleAudioCuesPut(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// PUT /api/sound-cues
void handleSoundCuesPut(HttpServer& server, const HttpRequest& request, HttpResponse& response);
// POST /api/sound-cues/preview
void handleSoundCuesPreview(HttpServer& server, const HttpRequest& request, HttpResponse& response);

}  // namespace corvanta::service::api
