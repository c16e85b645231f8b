#include "service/api/store_roots_routes.h"

#include <string>
#include <vector>

#include <httplib.h>

#include "service/api/route_support.h"
#include "service/games/store_root_matching.h"
#include "service/http/http_server.h"
#include "util/logger.h"
#include "util/string_util.h"

namespace corvanta::service::api {

using api_detail::requireHook;

namespace {

constexpr size_t kMaxRoots = 64;
constexpr size_t kMaxStoreBytes = 32;

std::string stringMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void handleStoreRootsPut(HttpServer& server, const httplib::Request& request, httplib::Response& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.storeRootsUpdateHandler, response, "Store roots update not available")) return;
  http_server_detail::handleJsonRequest(request, response, [&](const nlohmann::json& body) {
    const auto rootsIt = body.is_object() ? body.find("roots") : body.end();
    if (!body.is_object() || rootsIt == body.end() || !rootsIt->is_array()) {
      http_server_detail::setErrorResponse(response, 400, "Missing roots array");
      return;
    }
    if (rootsIt->size() > kMaxRoots) {
      http_server_detail::setErrorResponse(response, 400, "roots array too large");
      return;
    }
    std::vector<StoreInstallRoot> roots;
    size_t rejected = 0;
    for (const auto& element : *rootsIt) {
      if (!element.is_object()) {
        ++rejected;
        continue;
      }
      std::string store = stringMember(element, "store");
      const std::string path = stringMember(element, "path");
      if (store.empty() || store.size() > kMaxStoreBytes || path.empty()) {
        ++rejected;
        continue;
      }
      auto canonical = normalizeStoreRootPath(util::StringUtil::utf8ToWstring(path));
      if (!canonical) {
        ++rejected;
        continue;
      }
      roots.push_back(StoreInstallRoot{std::move(store), std::move(*canonical)});
    }

    std::string error;
    const bool ok = server.storeRootsUpdateHandler(roots, error);
    LOG_EVENT(util::LogLevel::INFO, "http.request",
              {{"method", "PUT"},
               {"path", "/api/monitor/store-roots"},
               {"status", ok ? "ok" : "error"},
               {"root_count", std::to_string(roots.size())},
               {"rejected", std::to_string(rejected)},
               {"error", error}});
    api_detail::sendUpdateAnswer(response, nlohmann::json{{"ok", ok}, {"rootCount", roots.size()}, {"rejected", rejected}}, ok, error);
  });
}

}  // namespace corvanta::service::api
