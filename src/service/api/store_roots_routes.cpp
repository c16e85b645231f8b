#include "service/api/store_roots_routes.h"

#include <string>
#include <vector>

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

}  // namespace

void handleStoreRootsPut(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response)) return;
  if (!requireHook(server.storeRootsUpdateHandler, response, "Store roots update not available")) return;
  http_server_detail::handleJsonRequest(request, response, [&](const nlohmann::json& body) {
    const nlohmann::json* list = api_detail::requireArrayMember(body, "roots", kMaxRoots, response);
    if (list == nullptr) return;
    std::vector<StoreInstallRoot> roots;
    size_t rejected = 0;
    for (const auto& element : *list) {
      if (!element.is_object()) {
        ++rejected;
        continue;
      }
      std::string store = api_detail::stringMember(element, {"store"}).value_or("");
      const std::string path = api_detail::stringMember(element, {"path"}).value_or("");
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
