// The pieces of the production authentication policy, for the policy itself
// and its tests.
//
// Threads: any; the policy is immutable after construction and its
// dependency functions read the current values at each call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "service/http/http_auth.h"

namespace corvanta::service::http_auth_policy_detail {

HttpAuthDecision allowed(bool liveness);
HttpAuthDecision denied(int status, std::string error, std::string code, HttpAuthLog log);
HttpAuthDecision withLiveness(HttpAuthDecision decision, const HttpAuthDecision& source);
// Compares every byte of equally long strings, without an early exit.
bool constantTimeEquals(const std::string& a, const std::string& b);
bool runBool(const std::function<bool()>& fn, bool fallback);
std::string runString(const std::function<std::string()>& fn);

// isJwtExpired at a given wall-clock second.
bool isJwtExpiredAt(const std::string& token, int64_t nowSeconds);

class ProductionHttpAuthPolicy final : public IHttpAuthPolicy {
 public:
  explicit ProductionHttpAuthPolicy(HttpAuthPolicyDependencies deps);
  HttpAuthDecision authorize(HttpAuthRequirement requirement, const HttpRequest& request) const override;

 private:
  HttpAuthDecision authorizeSessionSecret(const HttpRequest& request) const;
  HttpAuthDecision authorizeFullAuth(const HttpRequest& request) const;

  HttpAuthPolicyDependencies deps;
};

class AllowAllHttpAuthPolicy final : public IHttpAuthPolicy {
 public:
  HttpAuthDecision authorize(HttpAuthRequirement requirement, const HttpRequest& request) const override;
};

}  // namespace corvanta::service::http_auth_policy_detail
