#include "service/http/http_auth.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "service/http/http_auth_policy_detail.h"
#include "service/http/http_server_detail.h"
#include "service/http/token_store.h"
#include "util/logger.h"

namespace corvanta::service {

namespace {

bool switchIsOn(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

namespace http_server_detail {

bool isE2eCoreTestModeEnabled() {
  static const bool enabled = switchIsOn("CORVANTA_E2E_CORE_TEST_MODE");
  return enabled;
}

bool allowInsecureWithoutSessionSecret() {
  static const bool enabled = switchIsOn("CORVANTA_ALLOW_INSECURE_NO_SESSION_SECRET");
  return enabled;
}

}  // namespace http_server_detail

bool logRelaxedAuthSwitches() {
  bool any = false;
  if (http_server_detail::isE2eCoreTestModeEnabled()) {
    LOG_EVENT(util::LogLevel::WARN, "http.auth_relaxed",
              {{"switch", "CORVANTA_E2E_CORE_TEST_MODE"},
               {"effect", "every protected route is allowed without session secret or sign-in"}});
    any = true;
  }
  if (http_server_detail::allowInsecureWithoutSessionSecret()) {
    LOG_EVENT(util::LogLevel::WARN, "http.auth_relaxed",
              {{"switch", "CORVANTA_ALLOW_INSECURE_NO_SESSION_SECRET"},
               {"effect", "session-secret routes are open while no session secret is configured"}});
    any = true;
  }
  return any;
}

std::string extractBearerToken(const std::string& authorizationValue) {
  if (authorizationValue.size() < 8) return {};
  static const char kScheme[] = "bearer ";
  for (size_t i = 0; i < 7; ++i) {
    char c = authorizationValue[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return {};
  }
  return authorizationValue.substr(7);
}

bool isJwtExpired(const std::string& token) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return http_auth_policy_detail::isJwtExpiredAt(token, now);
}

HttpAuthRequirement authRequirementForRecordingAction(RecordingHttpAction action) {
  static const HttpAuthRequirement kTable[] = {HttpAuthRequirement::FullAuth, HttpAuthRequirement::SessionSecret,
                                               HttpAuthRequirement::SessionSecret, HttpAuthRequirement::SessionSecret};
  const auto index = static_cast<uint32_t>(action);
  if (index >= 4) return HttpAuthRequirement::FullAuth;
  return kTable[index];
}

std::shared_ptr<IHttpAuthPolicy> makeProductionHttpAuthPolicy(HttpAuthPolicyDependencies deps) {
  return std::make_shared<http_auth_policy_detail::ProductionHttpAuthPolicy>(std::move(deps));
}

std::shared_ptr<IHttpAuthPolicy> makeAllowAllHttpAuthPolicy() {
  return std::make_shared<http_auth_policy_detail::AllowAllHttpAuthPolicy>();
}

namespace http_auth_policy_detail {

HttpAuthDecision allowed(bool liveness) {
  HttpAuthDecision decision;
  decision.allowed = true;
  decision.liveness = liveness;
  decision.status = 200;
  return decision;
}

HttpAuthDecision denied(int status, std::string error, std::string code, HttpAuthLog log) {
  HttpAuthDecision decision;
  decision.allowed = false;
  decision.liveness = false;
  decision.status = status;
  decision.error = std::move(error);
  decision.code = std::move(code);
  decision.log = log;
  return decision;
}

HttpAuthDecision withLiveness(HttpAuthDecision decision, const HttpAuthDecision& source) {
  decision.liveness = source.liveness;
  return decision;
}

bool constantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool runBool(const std::function<bool()>& fn, bool fallback) { return fn ? fn() : fallback; }

std::string runString(const std::function<std::string()>& fn) { return fn ? fn() : std::string(); }

bool isJwtExpiredAt(const std::string& token, int64_t nowSeconds) {
  nlohmann::json payload;
  if (!detail::jwtPayload(token, payload)) return true;
  if (!payload.is_object()) return false;
  const auto exp = payload.find("exp");
  if (exp == payload.end()) return false;
  const auto seconds = http_server_detail::saturatingInteger<int64_t>(*exp);
  if (!seconds) return true;
  return nowSeconds >= *seconds;
}

ProductionHttpAuthPolicy::ProductionHttpAuthPolicy(HttpAuthPolicyDependencies deps) : deps(std::move(deps)) {}

HttpAuthDecision ProductionHttpAuthPolicy::authorize(HttpAuthRequirement requirement,
                                                     const HttpRequest& request) const {
  switch (requirement) {
    case HttpAuthRequirement::None:
      return allowed(false);
    case HttpAuthRequirement::SessionSecret:
      return authorizeSessionSecret(request);
    default:
      return authorizeFullAuth(request);
  }
}

HttpAuthDecision ProductionHttpAuthPolicy::authorizeSessionSecret(const HttpRequest& request) const {
  if (runBool(deps.testModeBypass, false)) return allowed(true);
  const std::string secret = runString(deps.sessionSecretProvider);
  if (!secret.empty()) {
    if (request.hasHeader("X-Api-Key") && constantTimeEquals(request.header("X-Api-Key"), secret)) {
      return allowed(true);
    }
    return denied(401, "Invalid session secret", "SESSION_SECRET_REQUIRED", HttpAuthLog::SessionSecretRejected);
  }
  if (runBool(deps.allowInsecureWithoutSecret, false)) return allowed(false);
  return denied(503, "Session secret not configured", "SESSION_SECRET_NOT_CONFIGURED", HttpAuthLog::None);
}

HttpAuthDecision ProductionHttpAuthPolicy::authorizeFullAuth(const HttpRequest& request) const {
  if (runBool(deps.testModeBypass, false)) return allowed(true);
  const HttpAuthDecision secret = authorizeSessionSecret(request);
  if (!secret.allowed) return secret;
  if (runBool(deps.runtimeAuthEstablished, false)) {
    if (request.hasHeader("Authorization")) {
      const std::string token = extractBearerToken(request.header("Authorization"));
      if (!token.empty() && !isJwtExpired(token)) return allowed(true);
    }
    if (runBool(deps.storedTokenValid, false)) return allowed(true);
    return withLiveness(denied(401, "Not authenticated", "AUTH_REQUIRED", HttpAuthLog::TokenMissingOrExpired), secret);
  }
  return withLiveness(denied(401, "Not authenticated", "AUTH_REQUIRED", HttpAuthLog::RuntimeAuthNotEstablished),
                      secret);
}

HttpAuthDecision AllowAllHttpAuthPolicy::authorize(HttpAuthRequirement requirement, const HttpRequest&) const {
  return allowed(requirement != HttpAuthRequirement::None);
}

}  // namespace http_auth_policy_detail

}  // namespace corvanta::service
