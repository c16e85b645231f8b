// The uploader routes over fake uploader hooks: the status, history and
// configuration documents, the configuration update with its units,
// precedence, types and ranges, the worker actions, the session-scoped
// release, pause and resume, and the auto-upload flag.

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "hostile_bodies.h"
#include "route_test_fixture.h"
#include "support/test_env.h"

namespace {

using corvanta::service::UploaderConfig;
using corvanta::service::UploaderStatus;
using corvanta_test::Answer;
using corvanta_test::errorBody;
using corvanta_test::HookCalls;
using nlohmann::json;

class UploaderRoutesTest : public corvanta_test::RouteTest {};

// The answer is the document indented by two, and equals `expected`.
void expectIndentedDocument(const Answer& answer, const json& expected) {
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  const json parsed = json::parse(answer.body);
  EXPECT_EQ(answer.body, parsed.dump(2));
  EXPECT_EQ(parsed, expected);
}

TEST_F(UploaderRoutesTest, StatusDocumentHasEveryMemberFromOneSnapshot) {
  corvanta_test::ScopedEnv tz("TZ", "UTC");
  tzset();
  UploaderStatus filled;
  filled.isRunning = true;
  filled.isPaused = true;
  filled.isUploading = true;
  filled.pausedForRecording = true;
  filled.authState = "expired";
  filled.pendingSessions = -2;
  filled.pendingFiles = 4;
  filled.pendingFileNames = {"a.mp4", "a.csv"};
  filled.totalUploaded = 9223372036854775813ULL;  // beyond the signed range
  filled.totalFailed = 1;
  filled.bytesUploaded = 1536;
  filled.currentBandwidthBps = 3ULL * 1024 * 1024;
  filled.currentSessionId = "3f1c";
  filled.currentFileType = "mp4";
  filled.currentFile = "a.mp4";
  filled.currentFilePath = "/rec/a.mp4";
  filled.currentFileSize = 5000;
  filled.currentFileBytesUploaded = 2500;
  filled.currentFileProgress = 50;
  filled.lastError = "HTTP_503";
  filled.lastUploadTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>(
      std::chrono::seconds(1709296496));
  filled.waitingForOwner = 3;
  filled.scan = corvanta::service::ScanOutcome{true, true, 1, 2, 3, 4, 5, 6, "disk full"};
  struct Case {
    const char* name;
    UploaderStatus snapshot;
    json expected;
  };
  const std::vector<Case> cases = {
      {"nothing uploaded yet", UploaderStatus{},
       json{{"isRunning", false},        {"isPaused", false},
            {"isUploading", false},      {"pausedForRecording", false},
            {"authState", "ok"},         {"pendingSessions", 0},
            {"pendingFiles", 0},         {"pendingFileNames", json::array()},
            {"totalUploaded", 0},        {"totalFailed", 0},
            {"bytesUploaded", 0},        {"bytesUploadedFormatted", "0.00 B"},
            {"currentBandwidthBps", 0},  {"currentBandwidthFormatted", "0.00 B/s"},
            {"currentSessionId", ""},    {"currentFileType", ""},
            {"currentFile", ""},         {"currentFilePath", ""},
            {"currentFileSize", 0},      {"currentFileBytesUploaded", 0},
            {"currentFileProgress", 0},  {"lastError", ""},
            {"lastUploadTime", ""},      {"waitingForOwner", 0},
            {"scan", {{"looking", false}, {"done", false}, {"registered", 0}, {"moved", 0}, {"withdrawn", 0},
                      {"replaced", 0}, {"removed", 0}, {"skipped", 0}, {"error", ""}}}}},
      {"mid-upload", filled,
       json{{"isRunning", true},
            {"isPaused", true},
            {"isUploading", true},
            {"pausedForRecording", true},
            {"authState", "expired"},
            {"pendingSessions", -2},
            {"pendingFiles", 4},
            {"pendingFileNames", {"a.mp4", "a.csv"}},
            {"totalUploaded", 9223372036854775813ULL},
            {"totalFailed", 1},
            {"bytesUploaded", 1536},
            {"bytesUploadedFormatted", "1.50 KB"},
            {"currentBandwidthBps", 3 * 1024 * 1024},
            {"currentBandwidthFormatted", "3.00 MB/s"},
            {"currentSessionId", "3f1c"},
            {"currentFileType", "mp4"},
            {"currentFile", "a.mp4"},
            {"currentFilePath", "/rec/a.mp4"},
            {"currentFileSize", 5000},
            {"currentFileBytesUploaded", 2500},
            {"currentFileProgress", 50},
            {"lastError", "HTTP_503"},
            {"lastUploadTime", "2024-03-01 12:34:56"},
            {"waitingForOwner", 3},
            {"scan", {{"looking", true}, {"done", true}, {"registered", 1}, {"moved", 2}, {"withdrawn", 3},
                      {"replaced", 4}, {"removed", 5}, {"skipped", 6}, {"error", "disk full"}}}}},
  };
  std::mutex mutex;
  UploaderStatus current;
  server.uploaderStatusProvider = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return current;
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex);
      current = c.snapshot;
    }
    const Answer answer = send("GET", "/api/uploader/status");
    expectIndentedDocument(answer, c.expected);
    EXPECT_EQ(json::parse(answer.body).size(), 25u);
  }
  // Unsigned all the way: a signed conversion would print a negative number.
  EXPECT_NE(send("GET", "/api/uploader/status").body.find("9223372036854775813"), std::string::npos);
  EXPECT_TRUE(newRequestEvents().empty()) << "reading the status logs nothing";
}

TEST_F(UploaderRoutesTest, HistoryIsAlwaysAnObject) {
  std::mutex mutex;
  json current;
  server.uploaderHistoryProvider = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return current;
  };
  start();
  const json rows = json::array({{{"id", "1"}, {"status", "uploaded"}}});
  struct Case {
    const char* name;
    json fromHook;
    json expected;
  };
  const std::vector<Case> cases = {
      {"object passes unchanged", {{"history", rows}, {"extra", 1}}, {{"history", rows}, {"extra", 1}}},
      {"array is wrapped", rows, {{"history", rows}}},
      {"null", nullptr, {{"history", json::array()}}},
      {"string", "oops", {{"history", json::array()}}},
      {"number", 7, {{"history", json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex);
      current = c.fromHook;
    }
    expectIndentedDocument(send("GET", "/api/uploader/history"), c.expected);
  }
}

TEST_F(UploaderRoutesTest, ConfigDocumentReportsWholeMegabits) {
  std::mutex mutex;
  UploaderConfig current;
  server.uploaderConfigProvider = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return current;
  };
  start();
  struct Case {
    uint64_t bps;
    uint64_t mbps;
  };
  for (const Case c : {Case{6250000, 50}, Case{130000, 1}, Case{124999, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.bps);
    {
      std::lock_guard<std::mutex> lock(mutex);
      current = UploaderConfig{};
      current.maxBandwidthBps = c.bps;
      current.pauseWhileRecording = false;
      current.fileStabilitySeconds = 9;
      current.minVideoSizeBytes = 77;
      current.maxRetries = 5;
    }
    // maxRetries is not shown.
    expectIndentedDocument(send("GET", "/api/uploader/config"),
                           json{{"pauseWhileRecording", false},
                                {"maxBandwidthBps", c.bps},
                                {"maxBandwidthMbps", c.mbps},
                                {"fileStabilitySeconds", 9},
                                {"minVideoSizeBytes", 77}});
  }
}

struct ConfigFields {
  bool pauseWhileRecording;
  uint64_t maxBandwidthBps;
  uint32_t fileStabilitySeconds;
  uint64_t minVideoSizeBytes;
};

// Current settings the fake uploader starts each case with.
UploaderConfig currentConfig() {
  UploaderConfig config;
  config.pauseWhileRecording = true;
  config.maxBandwidthBps = 250000;
  config.fileStabilitySeconds = 2;
  config.minVideoSizeBytes = 1048576;
  config.maxRetries = 7;
  return config;
}

TEST_F(UploaderRoutesTest, ConfigUpdateAppliesUnitsPrecedenceAndChecks) {
  HookCalls<UploaderConfig> updates;
  server.uploaderConfigProvider = [] { return currentConfig(); };
  server.uploaderConfigUpdateHandler = [&](const UploaderConfig& config) { updates.add(config); };
  start();
  const ConfigFields unchanged{true, 250000, 2, 1048576};
  struct Case {
    const char* name;
    std::string body;
    std::optional<ConfigFields> applied;  // none: refused, the uploader is not called
    std::string refusal = {};
  };
  const std::vector<Case> cases = {
      {"empty body", "", unchanged},
      {"empty object", "{}", unchanged},
      {"array", "[]", unchanged},
      {"string", R"("fast")", unchanged},
      {"unknown members and maxRetries are ignored", R"({"maxRetries": 1, "speed": 3})", unchanged},
      {"megabits", R"({"maxBandwidthMbps": 50})", ConfigFields{true, 6250000, 2, 1048576}},
      {"bytes win over megabits", R"({"maxBandwidthMbps": 50, "maxBandwidthBps": 1000})",
       ConfigFields{true, 1000, 2, 1048576}},
      {"bytes win whatever the body's order", R"({"maxBandwidthBps": 1000, "maxBandwidthMbps": 50})",
       ConfigFields{true, 1000, 2, 1048576}},
      {"half a megabit is a cap, not none", R"({"maxBandwidthMbps": 0.5})", ConfigFields{true, 62500, 2, 1048576}},
      {"zero megabits lifts the cap", R"({"maxBandwidthMbps": 0})", ConfigFields{true, 0, 2, 1048576}},
      {"largest cap", R"({"maxBandwidthMbps": 100000})", ConfigFields{true, 12500000000ULL, 2, 1048576}},
      {"fractional bytes are cut", R"({"maxBandwidthBps": 1000.9})", ConfigFields{true, 1000, 2, 1048576}},
      {"stability true", R"({"fileStabilitySeconds": true})", ConfigFields{true, 250000, 1, 1048576}},
      {"stability false", R"({"fileStabilitySeconds": false})", ConfigFields{true, 250000, 0, 1048576}},
      {"stability at its limit", R"({"fileStabilitySeconds": 600})", ConfigFields{true, 250000, 600, 1048576}},
      {"all members", R"({"pauseWhileRecording": false, "maxBandwidthBps": 5, "fileStabilitySeconds": 7.8,
                          "minVideoSizeBytes": 0})",
       ConfigFields{false, 5, 7, 0}},
      {"pause flag as a number", R"({"pauseWhileRecording": 1})", std::nullopt,
       "'pauseWhileRecording' must be true or false"},
      {"cap as a string", R"({"maxBandwidthBps": "fast"})", std::nullopt,
       "'maxBandwidthBps' must be a number from 0 to 12500000000"},
      {"negative megabits", R"({"maxBandwidthMbps": -1})", std::nullopt,
       "'maxBandwidthMbps' must be a number from 0 to 100000"},
      {"too many megabits", R"({"maxBandwidthMbps": 100000.5})", std::nullopt,
       "'maxBandwidthMbps' must be a number from 0 to 100000"},
      {"bytes beyond 64 bits", R"({"maxBandwidthBps": 184467440737095516150})", std::nullopt,
       "'maxBandwidthBps' must be a number from 0 to 12500000000"},
      {"negative bytes", R"({"maxBandwidthBps": -1})", std::nullopt,
       "'maxBandwidthBps' must be a number from 0 to 12500000000"},
      {"negative stability", R"({"fileStabilitySeconds": -5})", std::nullopt,
       "'fileStabilitySeconds' must be a number from 0 to 600"},
      {"stability of a day", R"({"fileStabilitySeconds": 86400})", std::nullopt,
       "'fileStabilitySeconds' must be a number from 0 to 600"},
      {"stability beyond 32 bits", R"({"fileStabilitySeconds": 4294967298})", std::nullopt,
       "'fileStabilitySeconds' must be a number from 0 to 600"},
      {"stability as a string", R"({"fileStabilitySeconds": "2"})", std::nullopt,
       "'fileStabilitySeconds' must be a number from 0 to 600"},
      {"negative minimum size", R"({"minVideoSizeBytes": -1})", std::nullopt,
       "'minVideoSizeBytes' must be a number from 0 to 1099511627776"},
      {"minimum size beyond a terabyte", R"({"minVideoSizeBytes": 1099511627777})", std::nullopt,
       "'minVideoSizeBytes' must be a number from 0 to 1099511627776"},
      {"a good member does not pass with a bad one", R"({"pauseWhileRecording": false, "minVideoSizeBytes": -1})",
       std::nullopt, "'minVideoSizeBytes' must be a number from 0 to 1099511627776"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = send("PUT", "/api/uploader/config", c.body);
    const auto calls = updates.take();
    const auto events = newRequestEvents();
    if (!c.applied) {
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body, errorBody(c.refusal));
      EXPECT_TRUE(calls.empty());
      EXPECT_TRUE(events.empty());
      continue;
    }
    const ConfigFields& f = *c.applied;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].pauseWhileRecording, f.pauseWhileRecording);
    EXPECT_EQ(calls[0].maxBandwidthBps, f.maxBandwidthBps);
    EXPECT_EQ(calls[0].fileStabilitySeconds, f.fileStabilitySeconds);
    EXPECT_EQ(calls[0].minVideoSizeBytes, f.minVideoSizeBytes);
    EXPECT_EQ(calls[0].maxRetries, 7) << "fields no route shows keep their value";
    EXPECT_EQ(answer.status, 200);
    // The reply's config is the whole document GET gives, as applied.
    EXPECT_EQ(answer.body, json({{"success", true},
                                 {"message", "Configuration updated"},
                                 {"config",
                                  {{"pauseWhileRecording", f.pauseWhileRecording},
                                   {"maxBandwidthBps", f.maxBandwidthBps},
                                   {"maxBandwidthMbps", f.maxBandwidthBps / 125000},
                                   {"fileStabilitySeconds", f.fileStabilitySeconds},
                                   {"minVideoSizeBytes", f.minVideoSizeBytes}}}})
                               .dump());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, "INFO");
    EXPECT_EQ(events[0].message,
              R"({"event":"http.request","method":"PUT","path":"/api/uploader/config","status":"ok"})");
  }
}

TEST_F(UploaderRoutesTest, ConfigUpdateNeedsBothHooksBeforeTheBodyIsRead) {
  server.uploaderConfigProvider = [] { return UploaderConfig{}; };
  start();
  for (const char* body : {"", "{", R"({"maxBandwidthMbps": 5})"}) {
    SCOPED_TRACE(body);
    const Answer answer = send("PUT", "/api/uploader/config", body);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, errorBody("Uploader config not available"));
  }
}

TEST_F(UploaderRoutesTest, ActionsAndTheirRefusals) {
  struct Verdict {
    bool ok;
    std::string error;
    json outcome = json::object();
  };
  std::mutex mutex;
  Verdict verdict{true, ""};
  HookCalls<std::string> actions;
  server.uploaderActionHandler = [&](const std::string& action, std::string& error, json& outcome) {
    actions.add(action);
    std::lock_guard<std::mutex> lock(mutex);
    error = verdict.error;
    outcome = verdict.outcome;
    return verdict.ok;
  };
  start();
  struct Case {
    const char* name;
    std::string body;
    Verdict verdict;
    int status;
    std::string answer;
    std::string logged;  // level and message of the one event, or nothing when empty
  };
  const std::vector<Case> cases = {
      {"done", R"({"action": "retry-failed"})", {true, ""}, 200,
       R"({"action":"retry-failed","message":"Action 'retry-failed' completed successfully","success":true})",
       R"(INFO {"event":"http.request","method":"POST","path":"/api/uploader/action","status":"ok","action":"retry-failed"})"},
      {"done, with what it found", R"({"action": "scan"})", {true, "", {{"registered", 2}}}, 200,
       R"({"action":"scan","message":"Action 'scan' completed successfully","registered":2,"success":true})",
       R"(INFO {"event":"http.request","method":"POST","path":"/api/uploader/action","status":"ok","action":"scan"})"},
      {"what it found never replaces the answer's own", R"({"action": "scan"})",
       {true, "", {{"success", false}, {"message", "x"}, {"registered", 0}}}, 200,
       R"({"action":"scan","message":"Action 'scan' completed successfully","registered":0,"success":true})",
       R"(INFO {"event":"http.request","method":"POST","path":"/api/uploader/action","status":"ok","action":"scan"})"},
      {"refused, with what it did before", R"({"action": "scan"})", {false, "disk full", {{"registered", 1}}}, 409,
       R"({"action":"scan","reason":"disk full","registered":1,"success":false})",
       R"(WARN {"event":"http.request","method":"POST","path":"/api/uploader/action","status":"denied","action":"scan","reason":"disk full"})"},
      {"sign-in expired", R"({"action": "resume"})", {false, "AUTH_EXPIRED"}, 403,
       R"({"action":"resume","reason":"AUTH_EXPIRED","success":false})",
       R"(WARN {"event":"http.request","method":"POST","path":"/api/uploader/action","status":"denied","action":"resume","reason":"AUTH_EXPIRED"})"},
      {"sign-in expired in other letters", R"({"action": "resume"})", {false, "auth_expired"}, 409,
       R"({"action":"resume","reason":"auth_expired","success":false})",
       R"(WARN {"event":"http.request","method":"POST","path":"/api/uploader/action","status":"denied","action":"resume","reason":"auth_expired"})"},
      {"unknown action", R"({"action": "dance"})", {false, "UNKNOWN_ACTION"}, 409,
       R"({"action":"dance","reason":"UNKNOWN_ACTION","success":false})",
       R"(WARN {"event":"http.request","method":"POST","path":"/api/uploader/action","status":"denied","action":"dance","reason":"UNKNOWN_ACTION"})"},
      {"refused without reason", R"({"action": "pause"})", {false, ""}, 409,
       R"({"action":"pause","reason":"","success":false})",
       R"(WARN {"event":"http.request","method":"POST","path":"/api/uploader/action","status":"denied","action":"pause","reason":""})"},
      {"empty body", "", {true, ""}, 400, errorBody("Missing 'action' field"), ""},
      {"array body", R"(["pause"])", {true, ""}, 400, errorBody("Missing 'action' field"), ""},
      {"action as a number", R"({"action": 5})", {true, ""}, 400, errorBody("'action' must be a string"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex);
      verdict = c.verdict;
    }
    const Answer answer = send("POST", "/api/uploader/action", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    const auto calls = actions.take();
    const auto events = newRequestEvents();
    if (c.logged.empty()) {
      EXPECT_TRUE(calls.empty());
      EXPECT_TRUE(events.empty());
      continue;
    }
    EXPECT_EQ(calls.size(), 1u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level + " " + events[0].message, c.logged);
  }
}

// Unlike every other route, the action route reads its body first.
TEST_F(UploaderRoutesTest, ActionWithoutHookValidatesTheBodyFirst) {
  start();
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"", 400, errorBody("Missing 'action' field")},
      {"{", 400, errorBody("invalid json")},
      {R"({"action": "pause"})", 503, errorBody("Uploader action handler not available")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer answer = send("POST", "/api/uploader/action", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
}

TEST_F(UploaderRoutesTest, ReleasePauseAndResumeActOnOneSessionOrAll) {
  struct Family {
    const char* path;
    std::function<bool(const std::string&, int&, std::string&)> corvanta::service::HttpServer::*hook;
    const char* countKey;
    const char* refusalText;
  };
  const std::vector<Family> families = {
      {"/api/uploader/release", &corvanta::service::HttpServer::uploaderReleaseHandler, "released", "release failed"},
      {"/api/uploader/session-pause", &corvanta::service::HttpServer::pauseSessionHandler, "paused",
       "pause-session failed"},
      {"/api/uploader/session-resume", &corvanta::service::HttpServer::resumeSessionHandler, "resumed",
       "resume-session failed"},
  };
  struct Verdict {
    bool ok;
    int count;
    std::string error;
  };
  std::mutex mutex;
  Verdict verdict{true, 0, ""};
  HookCalls<std::string> sessionIds;
  for (const auto& family : families) {
    server.*family.hook = [&](const std::string& sessionId, int& count, std::string& error) {
      sessionIds.add(sessionId + "|" + std::to_string(count) + "|" + error);  // what the route passed in
      std::lock_guard<std::mutex> lock(mutex);
      count = verdict.count;
      error = verdict.error;
      return verdict.ok;
    };
  }
  start();
  struct Case {
    const char* name;
    std::string body;
    Verdict verdict;
    std::string sessionId;  // as the hook receives it
    int status;
  };
  const std::vector<Case> cases = {
      {"one session", R"({"sessionId": "3f1c-77"})", {true, 3, ""}, "3f1c-77", 200},
      {"id as a number means all", R"({"sessionId": 42})", {true, 5, ""}, "", 200},
      {"empty object means all", "{}", {true, 0, ""}, "", 200},
      {"empty body means all", "", {true, 1, ""}, "", 200},
      {"array means all", R"(["3f1c"])", {true, 1, ""}, "", 200},
      {"sign-in expired", R"({"sessionId": "s"})", {false, 0, "AUTH_EXPIRED"}, "s", 403},
      {"refused with a reason", "", {false, 0, "UPLOADER_UNAVAILABLE"}, "", 409},
      {"refused without a reason", "", {false, 0, ""}, "", 409},
  };
  for (const auto& family : families) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(family.path) + ", " + c.name);
      {
        std::lock_guard<std::mutex> lock(mutex);
        verdict = c.verdict;
      }
      const Answer answer = send("POST", family.path, c.body);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(sessionIds.take(), std::vector<std::string>{c.sessionId + "|0|"});
      const auto events = newRequestEvents();
      if (!c.verdict.ok) {
        EXPECT_EQ(answer.body, errorBody(c.verdict.error.empty() ? family.refusalText : c.verdict.error));
        EXPECT_TRUE(events.empty());
        continue;
      }
      EXPECT_EQ(answer.body, json({{"success", true}, {family.countKey, c.verdict.count}}).dump());
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, "INFO");
      EXPECT_EQ(events[0].message,
                std::string(R"({"event":"http.request","method":"POST","path":")") +
                    family.path + R"(","status":"ok","scope":")" + (c.sessionId.empty() ? "all" : c.sessionId) +
                    R"(",")" + family.countKey + R"(":")" + std::to_string(c.verdict.count) + R"("})");
    }
  }
}

TEST_F(UploaderRoutesTest, SessionRoutesWithoutHookAnswer503BeforeTheBody) {
  start();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"/api/uploader/release", "Uploader release handler not available"},
      {"/api/uploader/session-pause", "Pause-session handler not available"},
      {"/api/uploader/session-resume", "Resume-session handler not available"},
  };
  for (const auto& [path, text] : routes) {
    SCOPED_TRACE(path);
    const Answer answer = send("POST", path, "{");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, errorBody(text));
  }
}

TEST_F(UploaderRoutesTest, AutoUploadFlag) {
  std::mutex mutex;
  bool stored = false;
  std::string refusal;
  bool refuse = false;
  HookCalls<bool> updates;
  server.autoUploadProvider = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return stored;
  };
  server.autoUploadUpdateHandler = [&](bool enabled, std::string& error) {
    updates.add(enabled);
    std::lock_guard<std::mutex> lock(mutex);
    if (refuse) {
      error = refusal;
      return false;
    }
    stored = enabled;
    return true;
  };
  start();
  EXPECT_EQ(send("GET", "/api/uploader/auto").body, R"({"enabled":false})");
  struct Case {
    const char* name;
    std::string body;
    bool refuse;
    std::string refusal;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"switch on", R"({"enabled": true})", false, "", 200, R"({"enabled":true,"success":true})"},
      {"flag as a string", R"({"enabled": "false"})", false, "", 400, errorBody("Missing boolean 'enabled' field")},
      {"flag as a number", R"({"enabled": 0})", false, "", 400, errorBody("Missing boolean 'enabled' field")},
      {"no flag", "", false, "", 400, errorBody("Missing boolean 'enabled' field")},
      {"array", "[false]", false, "", 400, errorBody("Missing boolean 'enabled' field")},
      {"refused without a reason", R"({"enabled": false})", true, "", 409, errorBody("set failed")},
      // No 403 here: a store that cannot write is no sign-in matter.
      {"refused as expired", R"({"enabled": false})", true, "AUTH_EXPIRED", 409, errorBody("AUTH_EXPIRED")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex);
      refuse = c.refuse;
      refusal = c.refusal;
    }
    const Answer answer = send("PUT", "/api/uploader/auto", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(updates.take().size(), c.status == 400 ? 0u : 1u);
    EXPECT_EQ(newRequestEvents().size(), c.status == 200 ? 1u : 0u);
  }
  // The one accepted change is what GET reads back, and what was logged.
  EXPECT_EQ(send("GET", "/api/uploader/auto").body, R"({"enabled":true})");
  const auto events = corvanta_test::loggedEvents("http.request");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            R"({"event":"http.request","method":"PUT","path":"/api/uploader/auto","status":"ok","enabled":"true"})");
}

TEST_F(UploaderRoutesTest, HookExceptionAnswers500AndIsLoggedByIdOnly) {
  server.uploaderActionHandler = [](const std::string&, std::string&, json&) -> bool {
    throw std::runtime_error("worker gone");
  };
  // A JSON error's text may quote the body; only its id reaches the log.
  server.uploaderConfigProvider = []() -> UploaderConfig {
    throw json::parse_error::create(101, 7, "near 'SECRET-BODY'", nullptr);
  };
  server.uploaderConfigUpdateHandler = [](const UploaderConfig&) {};
  start();
  const Answer action = send("POST", "/api/uploader/action", R"({"action": "pause"})");
  EXPECT_EQ(action.status, 500);
  EXPECT_EQ(action.body, errorBody("internal server error"));
  const Answer config = send("PUT", "/api/uploader/config", "{}");
  EXPECT_EQ(config.status, 500);
  EXPECT_EQ(config.body, errorBody("internal server error"));
  const auto events = corvanta_test::loggedEvents("http.handler_exception");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, "ERROR");
  EXPECT_EQ(events[0].message,
            R"({"event":"http.handler_exception","error":"worker gone","path":"/api/uploader/action"})");
  EXPECT_EQ(events[1].message,
            R"({"event":"http.handler_exception","error":"parse_error.101 at byte 7","path":"/api/uploader/config"})");
  EXPECT_EQ(corvanta_test::loggedText().find("SECRET-BODY"), std::string::npos);
}

TEST_F(UploaderRoutesTest, HostileBodiesReachTheHandlers) {
  server.uploaderConfigProvider = [] { return currentConfig(); };
  server.uploaderConfigUpdateHandler = [](const UploaderConfig&) {};
  server.uploaderActionHandler = [](const std::string&, std::string& error, json&) {
    error = "UNKNOWN_ACTION";
    return false;
  };
  const auto scope = [](const std::string&, int& count, std::string&) {
    count = 1;
    return true;
  };
  server.uploaderReleaseHandler = scope;
  server.pauseSessionHandler = scope;
  server.resumeSessionHandler = scope;
  server.autoUploadUpdateHandler = [](bool, std::string&) { return true; };
  start();
  corvanta_test::expectWriteRoutesSurviveHostileBodies(server);
}

}  // namespace
