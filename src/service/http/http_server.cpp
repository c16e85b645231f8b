#include "service/http/http_server.h"

#include "platform/thread_name.h"
#include "service/http/http_auth_policy_detail.h"
#include "service/http/http_transport.h"
#include "service/http/token_store.h"
#include "util/logger.h"
#include "util/thread_guard.h"

namespace corvanta::service {

namespace {

// The HTTP library's default was 5 requests per connection.
constexpr size_t kKeepAliveMaxRequests = 100;
constexpr unsigned long long kAuthLogIntervalMs = 15000;

// The three headers every answer carries.
constexpr char kAllowOrigin[] = "*";
constexpr char kAllowMethods[] = "GET, POST, PUT, DELETE, OPTIONS";
constexpr char kAllowHeaders[] = "Authorization, Content-Type, X-Api-Key";

std::string escapeLineBreaks(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\r') {
      out += "\\r";
    } else if (*p == '\n') {
      out += "\\n";
    } else {
      out += *p;
    }
  }
  return out;
}

// No exception leaves a handler: one that escapes is answered as the API
// has always answered it (500, its text in "EXCEPTION_WHAT", the body the
// handler had set), and the worker goes on serving.
void runHandler(RouteHandler handler, HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  try {
    handler(server, request, response);
  } catch (const std::exception& e) {
    response.status = 500;
    response.setHeader("EXCEPTION_WHAT", escapeLineBreaks(e.what()));
  } catch (...) {
    response.status = 500;
    response.setHeader("EXCEPTION_WHAT", "UNKNOWN");
  }
}

void logRejection(HttpAuthLog log, const std::string& path) {
  switch (log) {
    case HttpAuthLog::SessionSecretRejected:
      LOG_EVENT_THROTTLED(util::LogLevel::WARN, "http.session_secret_rejected", "http.session_secret_rejected",
                          kAuthLogIntervalMs, {{"status", "401"}, {"action", "request_rejected"}, {"path", path}});
      break;
    case HttpAuthLog::RuntimeAuthNotEstablished:
      LOG_EVENT_THROTTLED(util::LogLevel::WARN, "http.auth_required", "http.auth_required.runtime_not_established",
                          kAuthLogIntervalMs,
                          {{"status", "401"},
                           {"action", "request_rejected"},
                           {"reason", "runtime_auth_not_established"},
                           {"path", path}});
      break;
    case HttpAuthLog::TokenMissingOrExpired:
      LOG_EVENT_THROTTLED(util::LogLevel::WARN, "http.auth_required", "http.auth_required.token_missing_or_expired",
                          kAuthLogIntervalMs, {{"status", "401"}, {"action", "request_rejected"}, {"path", path}});
      break;
    case HttpAuthLog::None:
      break;
  }
}

}  // namespace

HttpServer::HttpServer()
    : server(std::make_unique<HttpTransport>()),
      startTime(std::chrono::steady_clock::now()),
      lastLivenessTime(std::chrono::steady_clock::now()) {
  authPolicy();
}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(int requestedPort) {
  if (running.load(std::memory_order_acquire)) return false;
  port = requestedPort;
  setupRoutes();
  // Bound and listening on return: connections made from here on wait in
  // the backlog until the listen thread takes them. [::1] is ours too where
  // there is one: "localhost" may name it first, and a client that reached
  // another user's listener there would hand it the key.
  ipv6Served = false;
  listenWhy.clear();
  int bound = -1;
  for (int attempt = 0; bound <= 0; ++attempt) {
    bound = server->bind("127.0.0.1", port);
    if (bound <= 0) {
      listenWhy = "127.0.0.1:" + std::to_string(port) + " cannot be bound";
      return false;
    }
    std::string why;
    switch (server->alsoBind("::1", why)) {
      case HttpTransport::Also::Listening:
        ipv6Served = true;
        break;
      case HttpTransport::Also::Unavailable:
        listenWhy = "no IPv6 loopback ([::1]: " + why + ")";
        break;
      case HttpTransport::Also::Failed:
        server->unbind();
        listenWhy = "[::1]:" + std::to_string(bound) + " cannot be bound (" + why + ")";
        // A port the system chose for 127.0.0.1 may be another's on [::1].
        if (port != 0 || attempt >= 15) return false;
        bound = -1;
        break;
    }
  }
  boundPortNumber.store(bound);
  running.store(true, std::memory_order_release);
  listenThread = std::make_unique<std::thread>(util::startThread("HttpListen", [this] { serverThread(); }));
  return true;
}

void HttpServer::stop() {
  if (!running.load(std::memory_order_acquire)) return;
  running.store(false, std::memory_order_release);
  server->requestStop();
  if (listenThread && listenThread->joinable()) listenThread->join();
  boundPortNumber.store(0);
}

int HttpServer::boundPort() const { return running.load(std::memory_order_acquire) ? boundPortNumber.load() : 0; }

void HttpServer::setRoutes(std::span<const Route> table) { routes = table; }

void HttpServer::setConfigUpdateCallback(std::function<void()> callback) { configUpdateCallback = std::move(callback); }

void HttpServer::setupRoutes() {
  server->setKeepAliveMax(kKeepAliveMaxRequests);
  server->setDefaultHeaders(answerHeaders());
  server->setRouter([this](HttpRequest& request, HttpResponse& response) { return route(request, response); });
  server->setKeyTest([this](std::string_view key) { return isSessionSecret(key); });
  server->setContinueTest([this](HttpRequest& head, HttpResponse& refusal) { return mayContinue(head, refusal); });
  server->setDecodeTest([this](HttpRequest& head, HttpResponse& refusal) { return mayDecode(head, refusal); });
  if (routesRegistered) return;
  routesRegistered = true;
  for (const Route& route : routes) {
    const std::string method = route.method;
    std::vector<CompiledRoute>* table = method == "GET"      ? &getRoutes
                                        : method == "POST"   ? &postRoutes
                                        : method == "PUT"    ? &putRoutes
                                        : method == "DELETE" ? &deleteRoutes
                                                             : nullptr;
    if (table == nullptr) continue;
    CompiledRoute compiled{RoutePattern(), route.requirement, route.handler};
    std::string err;
    if (!compiled.pattern.compile(route.pattern, err)) {
      LOG_EVENT(util::LogLevel::ERROR, "http.route_pattern_refused", {{"pattern", route.pattern}, {"error", err}});
      continue;
    }
    table->push_back(std::move(compiled));
  }
}

const HeaderList& HttpServer::answerHeaders() {
  static const HeaderList kHeaders = {{"Access-Control-Allow-Origin", kAllowOrigin},
                                      {"Access-Control-Allow-Methods", kAllowMethods},
                                      {"Access-Control-Allow-Headers", kAllowHeaders}};
  return kHeaders;
}

bool HttpServer::serve(HttpRequest& request, HttpResponse& response) {
  if (!routesRegistered) setupRoutes();
  return route(request, response);
}

bool HttpServer::isSessionSecret(std::string_view key) const {
  return !sessionSecret.empty() && http_auth_policy_detail::constantTimeEquals(std::string(key), sessionSecret);
}

const std::vector<HttpServer::CompiledRoute>* HttpServer::routesOf(const std::string& method) const {
  if (method == "GET" || method == "HEAD") return &getRoutes;
  if (method == "POST") return &postRoutes;
  if (method == "PUT") return &putRoutes;
  if (method == "DELETE") return &deleteRoutes;
  return nullptr;
}

const HttpServer::CompiledRoute* HttpServer::routeFor(HttpRequest& request) const {
  const std::vector<CompiledRoute>* table = routesOf(request.method);
  if (table == nullptr) return nullptr;
  for (const CompiledRoute& candidate : *table) {
    if (candidate.pattern.match(request.path, request.matches)) return &candidate;
  }
  return nullptr;
}

bool HttpServer::route(HttpRequest& request, HttpResponse& response) {
  const std::string& method = request.method;
  if (routesOf(method) == nullptr) {
    if (method != "OPTIONS" && method != "PATCH") response.status = 400;  // CONNECT, TRACE, PRI; else no route: 404
    return false;
  }
  const CompiledRoute* matched = routeFor(request);
  if (matched == nullptr) return false;
  runHandler(matched->handler, *this, request, response);
  return true;
}

bool HttpServer::mayContinue(HttpRequest& head, HttpResponse& refusal) {
  // A request no route takes is answered as usual, after its body.
  if (completeRequest(head) != 0) return true;
  const CompiledRoute* matched = routeFor(head);
  if (matched == nullptr || matched->requirement == HttpAuthRequirement::None) return true;
  return requireHttpAuth(matched->requirement, head, refusal);
}

bool HttpServer::mayDecode(HttpRequest& head, HttpResponse& refusal) {
  completeRequest(head);  // its path, for the log line of a refusal
  return requireHttpAuth(HttpAuthRequirement::SessionSecret, head, refusal);
}

void HttpServer::serverThread() {
  platform::name_current_thread("HttpListen");
  server->run();
}

IHttpAuthPolicy& HttpServer::authPolicy() {
  if (!cachedAuthPolicy) {
    HttpAuthPolicyDependencies deps;
    deps.testModeBypass = &http_server_detail::isE2eCoreTestModeEnabled;
    deps.allowInsecureWithoutSecret = &http_server_detail::allowInsecureWithoutSessionSecret;
    deps.sessionSecretProvider = [this] { return sessionSecret; };
    deps.runtimeAuthEstablished = [this] { return authenticatedProvider ? authenticatedProvider() : false; };
    deps.storedTokenValid = [] { return TokenStore::instance().hasValidToken(); };
    cachedAuthPolicy = makeProductionHttpAuthPolicy(std::move(deps));
  }
  return *cachedAuthPolicy;
}

bool HttpServer::requireHttpAuth(HttpAuthRequirement requirement, const HttpRequest& request, HttpResponse& response) {
  const HttpAuthDecision decision = authPolicy().authorize(requirement, request);
  if (decision.liveness) lastLivenessTime.store(std::chrono::steady_clock::now());
  if (decision.allowed) return true;
  logRejection(decision.log, request.path);
  response.status = decision.status;
  response.setContent(nlohmann::json{{"code", decision.code}, {"error", decision.error}}.dump(), "application/json");
  return false;
}

bool HttpServer::requireSessionSecret(const HttpRequest& request, HttpResponse& response) {
  return requireHttpAuth(HttpAuthRequirement::SessionSecret, request, response);
}

bool HttpServer::requireAuth(const HttpRequest& request, HttpResponse& response) {
  return requireHttpAuth(HttpAuthRequirement::FullAuth, request, response);
}

}  // namespace corvanta::service
