#include "service/api/settings_enforcement_routes.h"

#include <httplib.h>

#include "service/api/route_stub.h"
#include "service/http/http_server.h"

namespace corvanta::service::api {

using api_detail::answerNotImplemented;
using api_detail::requireHook;

void handleSettingsEnforcementSyncTargets(HttpServer& server, const httplib::Request& request,
                                          httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.settingsEnforcementSyncHandler, response, "Settings enforcement sync not available")) return;
  answerNotImplemented(response);
}

void handleSettingsEnforcementApply(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.settingsEnforcementApplyHandler, response, "Settings enforcement apply not available")) {
    return;
  }
  answerNotImplemented(response);
}

void handleSettingsEnforcementRestore(HttpServer& server, const httplib::Request& request,
                                      httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.settingsEnforcementRestoreHandler, response, "Settings enforcement restore not available")) {
    return;
  }
  answerNotImplemented(response);
}

void handleSettingsEnforcementStatus(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.settingsEnforcementStatusProvider, response, "Settings enforcement status not available")) {
    return;
  }
  answerNotImplemented(response);
}

}  // namespace corvanta::service::api
