// Settings-enforcement routes: targets, apply, restore and status.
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

// PUT /api/settings-enforcement/sync-targets
void handleSettingsEnforcementSyncTargets(HttpServer& server, const httplib::Request& request,
                                          httplib::Response& response);
// POST /api/settings-enforcement/apply
void handleSettingsEnforcementApply(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// POST /api/settings-enforcement/restore
void handleSettingsEnforcementRestore(HttpServer& server, const httplib::Request& request, httplib::Response& response);
// GET /api/settings-enforcement/status
void handleSettingsEnforcementStatus(HttpServer& server, const httplib::Request& request, httplib::Response& response);

}  // namespace corvanta::service::api
