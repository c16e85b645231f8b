// The environment check with reports standing in for a machine that lacks
// screen access, input monitoring or disk space, and the adapter and
// hardware routes as this machine answers them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "route_family_fixture.h"
#include "service/recording/recording_metadata_enricher.h"

namespace {

using corvanta::service::EnvReport;
using corvanta::service::UiErrorDirective;
using corvanta::service::UiMode;
using corvanta_test::Answer;
using corvanta_test::Credentials;
using corvanta_test::errorBody;

UiErrorDirective directive(UiMode mode, const std::string& code, bool dismissible) {
  UiErrorDirective d;
  d.mode = mode;
  d.code = code;
  d.title = code + " title";
  d.message = code + " message";
  d.dismissible = dismissible;
  return d;
}

std::string directiveJson(const std::string& mode, const std::string& code, bool dismissible) {
  return nlohmann::json{{"code", code},
                        {"dismissible", dismissible},
                        {"message", code + " message"},
                        {"mode", mode},
                        {"title", code + " title"}}
      .dump();
}

class EnvironmentRoutesTest : public corvanta_test::RouteFamilyTest {};

TEST_F(EnvironmentRoutesTest, CheckAnswersTheReport) {
  EnvReport report;
  server.environmentCheckProvider = [&report] { return report; };
  start();
  const auto screen = directive(UiMode::BlockingModal, "SCREEN_RECORDING_DENIED", false);
  const auto disk = directive(UiMode::BlockingModal, "DISK_INSUFFICIENT_SPACE", false);
  const auto input = directive(UiMode::Warning, "INPUT_MONITORING_DENIED", true);
  struct Case {
    const char* name;
    EnvReport report;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"nothing missing", {{}, {}, true}, 200, R"({"blockers":[],"encoder_confirmed":true,"ok":true,"warnings":[]})"},
      {"encoder did not open",
       {{}, {}, false},
       200,
       R"({"blockers":[],"encoder_confirmed":false,"ok":true,"warnings":[]})"},
      {"no probe result leaves the member out",
       {{}, {}, std::nullopt},
       200,
       R"({"blockers":[],"ok":true,"warnings":[]})"},
      {"warnings only",
       {{}, {input}, true},
       200,
       R"({"blockers":[],"encoder_confirmed":true,"ok":true,"warnings":[)" +
           directiveJson("warning", "INPUT_MONITORING_DENIED", true) + "]}"},
      {"blockers in report order",
       {{screen, disk}, {input}, true},
       409,
       R"({"blockers":[)" + directiveJson("blocking_modal", "SCREEN_RECORDING_DENIED", false) + "," +
           directiveJson("blocking_modal", "DISK_INSUFFICIENT_SPACE", false) +
           R"(],"encoder_confirmed":true,"ok":false,"warnings":[)" +
           directiveJson("warning", "INPUT_MONITORING_DENIED", true) + "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    report = c.report;
    const Answer answer = send("GET", "/api/environment/check", "", Credentials::Secret);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
}

TEST_F(EnvironmentRoutesTest, WithoutSessionSecretNothingIsBuilt) {
  int reports = 0;
  server.environmentCheckProvider = [&reports] {
    ++reports;
    return EnvReport{};
  };
  start("");
  struct Case {
    const char* path;
    const char* text;
  };
  for (const Case c : {Case{"/api/environment/check", "env check unavailable"},
                       Case{"/api/environment/adapter", "env adapter unavailable"},
                       Case{"/api/hw/snapshot", "hw snapshot unavailable"}}) {
    SCOPED_TRACE(c.path);
    const Answer answer = send("GET", c.path, "", Credentials::SignedIn);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, errorBody(c.text));
  }
  EXPECT_EQ(reports, 0);
}

TEST_F(EnvironmentRoutesTest, WrongSecretBuildsNoReport) {
  int reports = 0;
  server.environmentCheckProvider = [&reports] {
    ++reports;
    return EnvReport{};
  };
  start();
  EXPECT_EQ(send("GET", "/api/environment/check", "", Credentials::None).status, 401);
  EXPECT_EQ(reports, 0);
}

TEST_F(EnvironmentRoutesTest, AdapterAndHardwareDescribeThisMachine) {
  start();
  const Answer adapter = send("GET", "/api/environment/adapter", "", Credentials::Secret);
  EXPECT_EQ(adapter.status, 200);
  const auto info = corvanta_test::parsed(adapter);
  EXPECT_EQ(info.at("vendor"), "software");
  EXPECT_EQ(info.at("gpuName").get<std::string>().rfind("libx264 core ", 0), 0u) << adapter.body;
  EXPECT_EQ(info.at("windowsDriverVersion"), "");
  for (const char* key : {"nvencDriverMajor", "nvencDriverMinor", "nvencRequiredMajor", "nvencRequiredMinor"}) {
    EXPECT_TRUE(info.at(key).is_number_unsigned()) << key;
    EXPECT_EQ(info.at(key), 0) << key;
  }

  const Answer hardware = send("GET", "/api/hw/snapshot", "", Credentials::Secret);
  EXPECT_EQ(hardware.status, 200);
  EXPECT_EQ(hardware.body, corvanta::service::collectSafeRecordingHardwareMetadata().dump());
}

}  // namespace
