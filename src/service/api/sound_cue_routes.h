// Sound-cue routes: settings, the sound of each event, preview, and the enabled flag.
// One function per route; the route table registers them in its order.
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace corvanta::service {
class HttpServer;
}  // namespace corvanta::service

namespace corvanta::service::api {

// GET /api/sound-cues
void handleSoundCuesGet(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// GET /api/settings/audio-cues
void handleAudioCuesGet(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// PUT /api/settings/audio-cues
void handleAudioCuesPut(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// PUT /api/sound-cues
void handleSoundCuesPut(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// POST /api/sound-cues/preview
void handleSoundCuesPreview(HttpServer& server, const httplib::Request& request, httplib::Response& response);

}  // namespace corvanta::service::api
