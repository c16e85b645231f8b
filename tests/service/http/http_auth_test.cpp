// The authentication policy's decisions over its whole input space, the
// bearer-token reading, JWT expiry and the requirement of each recording
// action. The policy gets plain functions for its five dependencies, so the
// environment switches are exercised here without touching the environment
// (auth_switches_test covers the real switches, one process each).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>


#include "api_test_support.h"
#include "service/http/http_auth.h"
#include "service/http/http_auth_policy_detail.h"

namespace {

using namespace corvanta::service;
using http_auth_policy_detail::isJwtExpiredAt;

constexpr char kSecret[] = "s3cret-value";

struct PolicyInputs {
  bool testMode = false;
  bool secretConfigured = true;
  enum class Key { Missing, Wrong, Matching } key = Key::Matching;
  bool insecure = false;
  enum class Runtime { Empty, False, True } runtime = Runtime::True;
  bool bearerValid = false;
  bool storeValid = false;
};

struct Decision {
  bool allowed;
  bool liveness;
  int status;
  const char* code;
  HttpAuthLog log;
};

HttpAuthDecision decide(const PolicyInputs& in, HttpAuthRequirement requirement) {
  HttpAuthPolicyDependencies deps;
  deps.testModeBypass = [=] { return in.testMode; };
  deps.allowInsecureWithoutSecret = [=] { return in.insecure; };
  deps.sessionSecretProvider = [=] { return in.secretConfigured ? std::string(kSecret) : std::string(); };
  if (in.runtime != PolicyInputs::Runtime::Empty) {
    deps.runtimeAuthEstablished = [=] { return in.runtime == PolicyInputs::Runtime::True; };
  }
  deps.storedTokenValid = [=] { return in.storeValid; };
  const auto policy = makeProductionHttpAuthPolicy(std::move(deps));

  corvanta::service::HttpRequest request;
  if (in.key == PolicyInputs::Key::Matching) request.setHeader("x-api-key", kSecret);  // any case
  if (in.key == PolicyInputs::Key::Wrong) request.setHeader("X-Api-Key", "s3cret-valuE");
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string bearer = corvanta_test::makeJwt({{"exp", in.bearerValid ? now + 3600 : now - 1}});
  request.setHeader("Authorization", "Bearer " + bearer);
  return policy->authorize(requirement, request);
}

void expectDecision(const HttpAuthDecision& actual, const Decision& expected) {
  EXPECT_EQ(actual.allowed, expected.allowed);
  EXPECT_EQ(actual.liveness, expected.liveness);
  EXPECT_EQ(actual.status, expected.status);
  EXPECT_EQ(actual.code, expected.code);
  EXPECT_EQ(actual.log, expected.log);
}

const Decision kAllowedLive{true, true, 200, "", HttpAuthLog::None};
const Decision kAllowedQuiet{true, false, 200, "", HttpAuthLog::None};
const Decision kSecretRejected{false, false, 401, "SESSION_SECRET_REQUIRED", HttpAuthLog::SessionSecretRejected};
const Decision kNotConfigured{false, false, 503, "SESSION_SECRET_NOT_CONFIGURED", HttpAuthLog::None};
Decision tokenMissing(bool liveness) {
  return {false, liveness, 401, "AUTH_REQUIRED", HttpAuthLog::TokenMissingOrExpired};
}
Decision runtimeMissing(bool liveness) {
  return {false, liveness, 401, "AUTH_REQUIRED", HttpAuthLog::RuntimeAuthNotEstablished};
}

TEST(HttpAuthPolicyTest, DecisionTable) {
  using Key = PolicyInputs::Key;
  using Runtime = PolicyInputs::Runtime;
  struct Case {
    const char* name;
    PolicyInputs in;
    Decision secretRoute;
    Decision fullRoute;
  };
  const std::vector<Case> cases = {
      {"test mode beats a wrong key", {true, true, Key::Wrong, false, Runtime::False}, kAllowedLive, kAllowedLive},
      {"test mode without secret", {true, false, Key::Missing}, kAllowedLive, kAllowedLive},
      {"missing key", {false, true, Key::Missing, true, Runtime::True, true, true}, kSecretRejected, kSecretRejected},
      {"wrong last byte",
       {false, true, Key::Wrong, false, Runtime::True, true, true},
       kSecretRejected,
       kSecretRejected},
      {"key and bearer", {false, true, Key::Matching, false, Runtime::True, true, false}, kAllowedLive, kAllowedLive},
      {"key and stored token",
       {false, true, Key::Matching, false, Runtime::True, false, true},
       kAllowedLive,
       kAllowedLive},
      {"key, nobody signed in",
       {false, true, Key::Matching, false, Runtime::True, false, false},
       kAllowedLive,
       tokenMissing(true)},
      {"key, runtime sign-in false",
       {false, true, Key::Matching, false, Runtime::False, true, true},
       kAllowedLive,
       runtimeMissing(true)},
      {"key, runtime sign-in unknown",
       {false, true, Key::Matching, false, Runtime::Empty, true, true},
       kAllowedLive,
       runtimeMissing(true)},
      {"insecure, signed in",
       {false, false, Key::Wrong, true, Runtime::True, false, true},
       kAllowedQuiet,
       kAllowedLive},
      {"insecure, nobody signed in",
       {false, false, Key::Missing, true, Runtime::True, false, false},
       kAllowedQuiet,
       tokenMissing(false)},
      {"insecure, runtime false",
       {false, false, Key::Missing, true, Runtime::False, true, true},
       kAllowedQuiet,
       runtimeMissing(false)},
      {"no secret, not insecure",
       {false, false, Key::Matching, false, Runtime::True, true, true},
       kNotConfigured,
       kNotConfigured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("session secret");
      expectDecision(decide(c.in, HttpAuthRequirement::SessionSecret), c.secretRoute);
    }
    {
      SCOPED_TRACE("full authentication");
      expectDecision(decide(c.in, HttpAuthRequirement::FullAuth), c.fullRoute);
    }
    {
      SCOPED_TRACE("out-of-range requirement counts as full");
      expectDecision(decide(c.in, static_cast<HttpAuthRequirement>(7)), c.fullRoute);
    }
    SCOPED_TRACE("public");
    expectDecision(decide(c.in, HttpAuthRequirement::None), kAllowedQuiet);
  }
}

TEST(HttpAuthPolicyTest, AllowAllCarriesLivenessExceptForPublicRoutes) {
  const auto policy = makeAllowAllHttpAuthPolicy();
  corvanta::service::HttpRequest request;
  expectDecision(policy->authorize(HttpAuthRequirement::None, request), kAllowedQuiet);
  expectDecision(policy->authorize(HttpAuthRequirement::SessionSecret, request), kAllowedLive);
  expectDecision(policy->authorize(HttpAuthRequirement::FullAuth, request), kAllowedLive);
}

TEST(HttpAuthPolicyTest, ConstantTimeEqualsComparesWholeStrings) {
  using http_auth_policy_detail::constantTimeEquals;
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("xbc", "abc"));
  EXPECT_FALSE(constantTimeEquals(std::string("a\0c", 3), std::string("a\0d", 3)));
}

TEST(HttpAuthTest, ExtractBearerToken) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bearer abc", "abc"},   {"bearer abc", "abc"}, {"BEARER abc", "abc"}, {"Bearer  abc", " abc"}, {"Bearer ", ""},
      {"Bearer a", "a"},       {"Bearer", ""},        {"Basic abcdef", ""},  {"Bearerabc", ""},       {"", ""},
      {"Bearer a b ", "a b "},
  };
  for (const auto& [header, token] : cases) {
    EXPECT_EQ(extractBearerToken(header), token) << "\"" << header << "\"";
  }
}

TEST(HttpAuthTest, JwtExpiry) {
  const int64_t now = 1700000000;
  auto jwt = [](const std::string& payloadJson) {
    return "eyJhbGciOiJub25lIn0." + corvanta_test::base64Url(payloadJson) + ".sig";
  };
  struct Case {
    const char* name;
    std::string token;
    bool expired;
  };
  const std::vector<Case> cases = {
      {"exp one second ahead", jwt(R"({"exp":1700000001})"), false},
      {"exp equal to now", jwt(R"({"exp":1700000000})"), true},
      {"exp in the past", jwt(R"({"exp":1})"), true},
      {"fractional exp cut toward zero", jwt(R"({"exp":1700000000.9})"), true},
      {"fractional exp ahead", jwt(R"({"exp":1700000001.5})"), false},
      {"exp beyond 64 bits saturates", jwt(R"({"exp":1e30})"), false},
      {"unsigned exp beyond int64", jwt(R"({"exp":18446744073709551615})"), false},
      {"negative exp", jwt(R"({"exp":-5})"), true},
      {"exp as text", jwt(R"({"exp":"1800000000"})"), true},
      {"exp null", jwt(R"({"exp":null})"), true},
      {"exp true", jwt(R"({"exp":true})"), true},
      {"no exp never expires", jwt(R"({"sub":"u"})"), false},
      {"array payload never expires", jwt(R"([1,2])"), false},
      {"padded payload", "h." + corvanta_test::base64Url(R"({"exp":1700000001})", true) + ".s", false},
      {"empty signature part", "h." + corvanta_test::base64Url(R"({"exp":1700000001})") + ".", false},
      {"payload not JSON", "h." + corvanta_test::base64Url("not json") + ".s", true},
      {"empty payload", "h..s", true},
      {"one dot only", "h.payload", true},
      {"dot at the end", "h.", true},
      {"no dot", "opaque-token", true},
      {"empty token", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isJwtExpiredAt(c.token, now), c.expired) << c.name;
  }
}

TEST(HttpAuthTest, RecordingActionRequirements) {
  EXPECT_EQ(authRequirementForRecordingAction(RecordingHttpAction::Start), HttpAuthRequirement::FullAuth);
  EXPECT_EQ(authRequirementForRecordingAction(RecordingHttpAction::Stop), HttpAuthRequirement::SessionSecret);
  EXPECT_EQ(authRequirementForRecordingAction(RecordingHttpAction::Pause), HttpAuthRequirement::SessionSecret);
  EXPECT_EQ(authRequirementForRecordingAction(RecordingHttpAction::Resume), HttpAuthRequirement::SessionSecret);
  EXPECT_EQ(authRequirementForRecordingAction(static_cast<RecordingHttpAction>(4)), HttpAuthRequirement::FullAuth);
  EXPECT_EQ(authRequirementForRecordingAction(static_cast<RecordingHttpAction>(-1)), HttpAuthRequirement::FullAuth);
}

}  // namespace
