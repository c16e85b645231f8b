// Who may call a route: the session secret proves the caller is the desktop
// application; full authentication also needs a signed-in user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/http/http_message.h"

namespace corvanta::service {

enum class HttpAuthRequirement : int32_t { None = 0, SessionSecret = 1, FullAuth = 2 };

enum class RecordingHttpAction : int32_t { Start = 0, Stop = 1, Pause = 2, Resume = 3 };

enum class HttpAuthLog : int32_t {
  None = 0,
  SessionSecretRejected = 1,
  RuntimeAuthNotEstablished = 2,
  TokenMissingOrExpired = 3,
};

struct HttpAuthDecision {
  bool allowed = false;
  bool liveness = false;
  int32_t status = 200;
  std::string error;
  std::string code;
  HttpAuthLog log = HttpAuthLog::None;
};

class IHttpAuthPolicy {
 public:
  virtual ~IHttpAuthPolicy() = default;
  virtual HttpAuthDecision authorize(HttpAuthRequirement requirement, const HttpRequest& request) const = 0;
};

struct HttpAuthPolicyDependencies {
  std::function<bool()> testModeBypass;
  std::function<bool()> allowInsecureWithoutSecret;
  std::function<std::string()> sessionSecretProvider;
  std::function<bool()> runtimeAuthEstablished;
  std::function<bool()> storedTokenValid;
};

std::shared_ptr<IHttpAuthPolicy> makeProductionHttpAuthPolicy(HttpAuthPolicyDependencies deps);
std::shared_ptr<IHttpAuthPolicy> makeAllowAllHttpAuthPolicy();

std::string extractBearerToken(const std::string& authorizationValue);
bool isJwtExpired(const std::string& token);
HttpAuthRequirement authRequirementForRecordingAction(RecordingHttpAction action);

namespace http_server_detail {
bool isE2eCoreTestModeEnabled();
bool allowInsecureWithoutSessionSecret();
}  // namespace http_server_detail

// One WARN line for each switch above that is on; the service host calls it
// once at start-up so that a relaxed service never runs unnoticed. True when
// either switch is on.
bool logRelaxedAuthSwitches();

}  // namespace corvanta::service
