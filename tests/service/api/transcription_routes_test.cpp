// The transcription and preprocessor routes: as the service runs them (no
// hooks: each route's 503 text and its arrival lines), and over fake hooks
// (request checks, result mapping, failure lines, pass-through documents).

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "hostile_bodies.h"
#include "route_test_fixture.h"

namespace {

using corvanta_test::Answer;
using corvanta_test::errorBody;
using corvanta_test::HookCalls;
using corvanta_test::LoggedEvent;
using nlohmann::json;

class TranscriptionRoutesTest : public corvanta_test::RouteTest {};

std::vector<std::string> levelsAndMessages(const std::vector<LoggedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.level + " " + e.message);
  return out;
}

TEST_F(TranscriptionRoutesTest, WithoutHooksEveryRouteAnswers503AfterItsArrivalLine) {
  start();
  struct Case {
    const char* method;
    const char* path;
    const char* unavailable;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/preprocessor/config", "Preprocessor config not available", {}},
      {"PUT", "/api/preprocessor/config", "Preprocessor config not available", {}},
      {"GET", "/api/transcribe/recommended", "Transcribe planner not available", {}},
      {"GET", "/api/transcribe/privacy-gate", "Privacy gate not available", {}},
      {"GET", "/api/transcribe/jobs", "Transcription jobs not available", {}},
      {"POST", "/api/transcribe/run", "On-demand transcription not available",
       {R"(INFO {"event":"http.request","method":"POST","path":"/api/transcribe/run"})"}},
      {"POST", "/api/transcribe/file", "File transcription not available",
       {R"(INFO {"event":"http.request","method":"POST","path":"/api/transcribe/file"})"}},
      {"GET", "/api/transcribe/models", "Transcribe models not available",
       {R"(INFO {"event":"http.request","method":"GET","path":"/api/transcribe/models"})"}},
      {"POST", "/api/transcribe/download", "Transcribe download not available",
       {R"(INFO {"event":"http.request","method":"POST","path":"/api/transcribe/download"})",
        R"(WARN {"event":"http.request","path":"/api/transcribe/download","status":"unavailable","reason":"callback_not_set"})"}},
      {"DELETE", "/api/transcribe/model/base.en_v-2", "Transcribe delete not available", {}},
      {"GET", "/api/transcribe/models-path", "Transcribe models-path not available", {}},
      {"POST", "/api/transcribe/models-path", "Transcribe models-path not available", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The body is never read, so a broken one changes nothing.
    for (const char* body : {"", "{"}) {
      if (std::string(c.method) == "GET" || std::string(c.method) == "DELETE") {
        if (*body != '\0') continue;
      }
      const Answer answer = send(c.method, c.path, body);
      EXPECT_EQ(answer.status, 503);
      EXPECT_EQ(answer.body, errorBody(c.unavailable));
      EXPECT_EQ(answer.header("Content-Type"), "application/json");
      auto expected = c.logged;
      // The models arrival line is throttled per five seconds: only the first shows.
      if (std::string(c.path) == "/api/transcribe/models" && *body != '\0') expected.clear();
      EXPECT_EQ(levelsAndMessages(newRequestEvents()), expected);
    }
  }
  EXPECT_TRUE(corvanta_test::loggedEvents("http.invalid_json").empty());
}

TEST_F(TranscriptionRoutesTest, RefusedAuthenticationLogsNoArrival) {
  start();
  for (const char* path : {"/api/transcribe/run", "/api/transcribe/file", "/api/transcribe/download"}) {
    SCOPED_TRACE(path);
    const Answer answer = corvanta_test::sendRequest(
        server.boundPort(), "POST", path, corvanta_test::prepareCredentials(corvanta_test::Credentials::Secret), "{}");
    EXPECT_EQ(answer.status, 401);
  }
  const Answer models = corvanta_test::sendRequest(server.boundPort(), "GET", "/api/transcribe/models",
                                                   corvanta_test::prepareCredentials(corvanta_test::Credentials::None));
  EXPECT_EQ(models.status, 401);
  EXPECT_TRUE(newRequestEvents().empty());
}

TEST_F(TranscriptionRoutesTest, ProvidersPassThroughIndentedOrCompact) {
  const json document{{"model", "base.en"}, {"sizes", {1, 2}}, {"name", "Grüße"}};
  server.preprocessorConfigProvider = [&] { return document; };
  server.transcribePlannerProvider = [&] { return document; };
  server.privacyGateProvider = [&] { return document; };
  server.transcriptionJobsProvider = [&] { return document; };
  server.transcribeModelsProvider = [&] { return document; };
  server.transcribeModelsPathProvider = [&] { return document; };
  start();
  struct Case {
    const char* path;
    bool indented;
  };
  for (const Case c : {Case{"/api/preprocessor/config", true}, Case{"/api/transcribe/recommended", true},
                       Case{"/api/transcribe/privacy-gate", true}, Case{"/api/transcribe/jobs", false},
                       Case{"/api/transcribe/models", true}, Case{"/api/transcribe/models-path", false}}) {
    SCOPED_TRACE(c.path);
    const Answer answer = send("GET", c.path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.indented ? document.dump(2) : document.dump());
    EXPECT_NE(answer.body.find("Grüße"), std::string::npos) << "UTF-8 is written as it is";
  }
  // Polled repeatedly, the models route writes its arrival line once per
  // window (none here when an earlier test in this process opened the window).
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send("GET", "/api/transcribe/models").status, 200);
  EXPECT_LE(corvanta_test::loggedEvents("http.request").size(), 1u);
}

TEST_F(TranscriptionRoutesTest, ThrowingProviderAnswers500WithoutBody) {
  server.transcriptionJobsProvider = []() -> json { throw std::runtime_error("queue closed"); };
  // Text that is not UTF-8 cannot be written as JSON.
  server.transcribeModelsPathProvider = [] { return json{{"path", "/models/\xff"}}; };
  server.transcribeDeleteHandler = [](const std::string&, std::string&) -> bool {
    throw std::runtime_error("disk gone");
  };
  start();
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/transcribe/jobs"}, {"GET", "/api/transcribe/models-path"},
           {"DELETE", "/api/transcribe/model/base"}}) {
    SCOPED_TRACE(path);
    const Answer answer = send(method, path);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "");
    EXPECT_FALSE(answer.header("EXCEPTION_WHAT").empty());
  }
  EXPECT_TRUE(corvanta_test::loggedEvents("http.handler_exception").empty());
}

TEST_F(TranscriptionRoutesTest, PreprocessorUpdatePassesAnyBody) {
  HookCalls<json> updates;
  server.preprocessorConfigProvider = [] { return json{{"denoise", true}}; };
  server.preprocessorConfigUpdateHandler = [&](const json& body) { updates.add(body); };
  start();
  struct Case {
    std::string body;
    json passed;
  };
  for (const Case& c : {Case{"", json::object()}, Case{"null", nullptr}, Case{"12", 12}, Case{"[1]", json::array({1})},
                        Case{R"({"denoise": false})", {{"denoise", false}}}}) {
    SCOPED_TRACE(c.body);
    const Answer answer = send("PUT", "/api/preprocessor/config", c.body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body,
              R"({"config":{"denoise":true},"message":"Preprocessor configuration updated","success":true})");
    EXPECT_EQ(updates.take(), std::vector<json>{c.passed});
    EXPECT_EQ(levelsAndMessages(newRequestEvents()),
              std::vector<std::string>{
                  R"(INFO {"event":"http.request","method":"PUT","path":"/api/preprocessor/config","status":"ok"})"});
  }
}

TEST_F(TranscriptionRoutesTest, PreprocessorUpdateNeedsBothHooks) {
  HookCalls<json> updates;
  server.preprocessorConfigUpdateHandler = [&](const json& body) { updates.add(body); };
  start();
  const Answer answer = send("PUT", "/api/preprocessor/config", "{}");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, errorBody("Preprocessor config not available"));
  EXPECT_TRUE(updates.take().empty());
}

struct RunVerdict {
  bool ok;
  std::string jobId;
  std::string error;
  std::string code;
  std::string modelId;
};

TEST_F(TranscriptionRoutesTest, RunChecksTheSessionAndMapsTheResult) {
  std::mutex mutex;
  RunVerdict verdict;
  HookCalls<std::string> sessions;
  server.onDemandTranscriptionHandler = [&](const std::string& sessionId, std::string& jobId, std::string& error,
                                            std::string& code, std::string& modelId) {
    sessions.add(sessionId + "|" + jobId + error + code + modelId);
    std::lock_guard<std::mutex> lock(mutex);
    jobId = verdict.jobId;
    error = verdict.error;
    code = verdict.code;
    modelId = verdict.modelId;
    return verdict.ok;
  };
  start();
  const std::string arrival = R"(INFO {"event":"http.request","method":"POST","path":"/api/transcribe/run"})";
  const std::string missing = errorBody("Missing 'sessionId' field");
  struct Case {
    const char* name;
    std::string body;
    RunVerdict verdict;
    int status;
    std::string answer;
    std::string failureLine;  // after the arrival line; empty: none
  };
  const std::vector<Case> cases = {
      {"queued", R"({"sessionId": "s-1"})", {true, "job-9", "", "", ""}, 200, R"({"jobId":"job-9","sessionId":"s-1"})",
       ""},
      {"empty body", "", {}, 400, missing, ""},
      {"array", R"(["s-1"])", {}, 400, missing, ""},
      {"empty id", R"({"sessionId": ""})", {}, 400, missing, ""},
      {"id as a number", R"({"sessionId": 7})", {}, 400, missing, ""},
      {"model missing without text", R"({"sessionId": "s-1"})", {false, "", "", "MODEL_NOT_INSTALLED", "base.en"},
       409, R"({"code":"MODEL_NOT_INSTALLED","error":"model not installed","modelId":"base.en"})",
       R"(WARN {"event":"http.request","path":"/api/transcribe/run","session_id":"s-1","status":"failed","code":"MODEL_NOT_INSTALLED","error":"transcribe failed"})"},
      {"model missing with text", R"({"sessionId": "s-1"})",
       {false, "", "download base.en first", "MODEL_NOT_INSTALLED", "base.en"}, 409,
       R"({"code":"MODEL_NOT_INSTALLED","error":"download base.en first","modelId":"base.en"})",
       R"(WARN {"event":"http.request","path":"/api/transcribe/run","session_id":"s-1","status":"failed","code":"MODEL_NOT_INSTALLED","error":"download base.en first"})"},
      {"code in other letters", R"({"sessionId": "s-1"})", {false, "", "", "model_not_installed", "base.en"}, 400,
       errorBody("transcribe failed"),
       R"(WARN {"event":"http.request","path":"/api/transcribe/run","session_id":"s-1","status":"failed","code":"model_not_installed","error":"transcribe failed"})"},
      {"failed without code", R"({"sessionId": "s-1"})", {false, "", "no audio", "", ""}, 400, errorBody("no audio"),
       R"x(WARN {"event":"http.request","path":"/api/transcribe/run","session_id":"s-1","status":"failed","code":"(none)","error":"no audio"})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex);
      verdict = c.verdict;
    }
    const Answer answer = send("POST", "/api/transcribe/run", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    const auto calls = sessions.take();
    EXPECT_EQ(calls.size(), c.status == 400 && c.failureLine.empty() ? 0u : 1u);
    if (!calls.empty()) {
      EXPECT_EQ(calls[0], "s-1|") << "out-parameters start empty";
    }
    std::vector<std::string> expected{arrival};
    if (!c.failureLine.empty()) expected.push_back(c.failureLine);
    EXPECT_EQ(levelsAndMessages(newRequestEvents()), expected);
  }
}

struct FileVerdict {
  bool ok;
  json transcript;
  std::string code;
  std::string error;
};

TEST_F(TranscriptionRoutesTest, FileChecksThePathAndMapsTheResult) {
  std::mutex mutex;
  FileVerdict verdict;
  HookCalls<std::string> calls;
  server.fileTranscriptionHandler = [&](const std::string& path, const std::string& language, json& transcript,
                                        std::string& code, std::string& error) {
    calls.add(path + "|" + language + "|" + transcript.dump());
    std::lock_guard<std::mutex> lock(mutex);
    if (!verdict.transcript.is_null()) transcript = verdict.transcript;
    code = verdict.code;
    error = verdict.error;
    return verdict.ok;
  };
  start();
  const std::string arrival = R"(INFO {"event":"http.request","method":"POST","path":"/api/transcribe/file"})";
  const std::string missing = errorBody("Missing 'path' field");
  struct Case {
    const char* name;
    std::string body;
    FileVerdict verdict;
    std::string call;
    int status;
    std::string answer;
    std::string failureLine;
  };
  const std::vector<Case> cases = {
      {"with language", R"({"path": "/a.wav", "language": "de"})", {true, {{"text", "hallo"}}, "", ""},
       "/a.wav|de|null", 200, R"({"success":true,"transcript":{"text":"hallo"}})", ""},
      {"language as a number means none", R"({"path": "/a.wav", "language": 5})", {true, nullptr, "", ""},
       "/a.wav||null", 200, R"({"success":true,"transcript":null})", ""},
      {"empty path", R"({"path": ""})", {}, "", 400, missing, ""},
      {"no path", R"({"language": "de"})", {}, "", 400, missing, ""},
      {"failed with a code", R"({"path": "/a.wav"})", {false, nullptr, "DECODE", "bad header"}, "/a.wav||null", 422,
       R"({"error":"bad header","errorCode":"DECODE"})",
       R"(WARN {"event":"http.request","path":"/api/transcribe/file","status":"failed","error_code":"DECODE","error":"bad header"})"},
      {"failed bare", R"({"path": "/a.wav"})", {false, nullptr, "", ""}, "/a.wav||null", 422,
       R"({"error":"transcribe failed"})",
       R"x(WARN {"event":"http.request","path":"/api/transcribe/file","status":"failed","error_code":"(none)","error":"transcribe failed"})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex);
      verdict = c.verdict;
    }
    const Answer answer = send("POST", "/api/transcribe/file", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(calls.take(), c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    std::vector<std::string> expected{arrival};
    if (!c.failureLine.empty()) expected.push_back(c.failureLine);
    EXPECT_EQ(levelsAndMessages(newRequestEvents()), expected);
  }
}

TEST_F(TranscriptionRoutesTest, DownloadChecksTheModelAndLogsEachOutcome) {
  std::mutex mutex;
  bool ok = true;
  std::string error;
  HookCalls<std::string> models;
  server.transcribeDownloadHandler = [&](const std::string& modelId, std::string& enqueueResult, std::string& err) {
    models.add(modelId);
    std::lock_guard<std::mutex> lock(mutex);
    enqueueResult = "queued";
    err = error;
    return ok;
  };
  start();
  const std::string arrival = R"(INFO {"event":"http.request","method":"POST","path":"/api/transcribe/download"})";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string error;
    int status;
    std::string answer;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"queued", R"({"modelId": "base.en"})", true, "", 200, R"({"modelId":"base.en","status":"queued"})",
       R"(INFO {"event":"http.request","path":"/api/transcribe/download","model_id":"base.en","status":"ok","enqueue_result":"queued"})"},
      {"empty id is the hook's to judge", R"({"modelId": ""})", true, "", 200, R"({"modelId":"","status":"queued"})",
       R"(INFO {"event":"http.request","path":"/api/transcribe/download","model_id":"","status":"ok","enqueue_result":"queued"})"},
      {"no id", "{}", true, "", 400, errorBody("Missing 'modelId' field"),
       R"(WARN {"event":"http.request","path":"/api/transcribe/download","status":"bad_request","reason":"missing_modelId"})"},
      {"id as a number", R"({"modelId": 1})", true, "", 400, errorBody("Missing 'modelId' field"),
       R"(WARN {"event":"http.request","path":"/api/transcribe/download","status":"bad_request","reason":"missing_modelId"})"},
      {"failed bare", R"({"modelId": "x"})", false, "", 400, errorBody("download failed"),
       R"(ERROR {"event":"http.request","path":"/api/transcribe/download","model_id":"x","status":"failed","error":"download failed"})"},
      {"failed with text", R"({"modelId": "x"})", false, "no space", 400, errorBody("no space"),
       R"(ERROR {"event":"http.request","path":"/api/transcribe/download","model_id":"x","status":"failed","error":"no space"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex);
      ok = c.ok;
      error = c.error;
    }
    const Answer answer = send("POST", "/api/transcribe/download", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(models.take().size(), c.line.find("bad_request") == std::string::npos ? 1u : 0u);
    EXPECT_EQ(levelsAndMessages(newRequestEvents()), (std::vector<std::string>{arrival, c.line}));
  }
}

TEST_F(TranscriptionRoutesTest, DeleteTakesTheModelFromThePath) {
  std::mutex mutex;
  std::string error;
  bool ok = true;
  HookCalls<std::string> models;
  server.transcribeDeleteHandler = [&](const std::string& modelId, std::string& err) {
    models.add(modelId);
    std::lock_guard<std::mutex> lock(mutex);
    err = error;
    return ok;
  };
  start();
  struct Case {
    const char* path;
    bool ok;
    std::string error;
    int status;
    std::string answer;
    std::string model;  // empty: the hook is not reached
  };
  const std::vector<Case> cases = {
      {"/api/transcribe/model/base.en_v-2", true, "", 200, R"({"deleted":true,"modelId":"base.en_v-2"})",
       "base.en_v-2"},
      {"/api/transcribe/model/..", true, "", 200, R"({"deleted":true,"modelId":".."})", ".."},
      {"/api/transcribe/model/base", false, "", 400, errorBody("delete failed"), "base"},
      {"/api/transcribe/model/base", false, "in use", 400, errorBody("in use"), "base"},
      {"/api/transcribe/model/", true, "", 404, "", ""},
      {"/api/transcribe/model/a%2Fb", true, "", 404, "", ""},
      {"/api/transcribe/model/a%20b", true, "", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard<std::mutex> lock(mutex);
      ok = c.ok;
      error = c.error;
    }
    const Answer answer = send("DELETE", c.path);
    EXPECT_EQ(answer.status, c.status);
    if (c.status != 404) {
      EXPECT_EQ(answer.body, c.answer);
    }
    EXPECT_EQ(models.take(), c.model.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.model});
  }
  EXPECT_TRUE(newRequestEvents().empty());
}

TEST_F(TranscriptionRoutesTest, ModelsPathChecksItsMembers) {
  std::mutex mutex;
  bool ok = true;
  std::string error;
  HookCalls<std::string> calls;
  server.transcribeModelsPathUpdateHandler = [&](const std::string& path, bool moveExisting, json& outcome,
                                                 std::string& err) {
    calls.add(path + "|" + (moveExisting ? "move" : "keep") + "|" + outcome.dump());
    std::lock_guard<std::mutex> lock(mutex);
    if (ok) outcome = {{"moved", moveExisting ? 2 : 0}};
    err = error;
    return ok;
  };
  start();
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string error;
    int status;
    std::string answer;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"move", R"({"path": "/m", "moveExisting": true})", true, "", 200, R"({"outcome":{"moved":2},"success":true})",
       "/m|move|null"},
      {"flag absent", R"({"path": "/m"})", true, "", 200, R"({"outcome":{"moved":0},"success":true})",
       "/m|keep|null"},
      {"empty path passes", R"({"path": ""})", true, "", 200, R"({"outcome":{"moved":0},"success":true})",
       "|keep|null"},
      {"no path", R"({"moveExisting": true})", true, "", 400, errorBody("Missing 'path' field"), ""},
      {"path as a number", R"({"path": 3})", true, "", 400, errorBody("Missing 'path' field"), ""},
      {"flag as a string", R"({"path": "/m", "moveExisting": "yes"})", true, "", 400,
       errorBody("'moveExisting' must be true or false"), ""},
      {"flag as a number", R"({"path": "/m", "moveExisting": 1})", true, "", 400,
       errorBody("'moveExisting' must be true or false"), ""},
      {"refused bare", R"({"path": "/m"})", false, "", 400, errorBody("models-path update failed"), "/m|keep|null"},
      {"refused with text", R"({"path": "/m"})", false, "not writable", 400, errorBody("not writable"),
       "/m|keep|null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex);
      ok = c.ok;
      error = c.error;
    }
    const Answer answer = send("POST", "/api/transcribe/models-path", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(calls.take(), c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
  EXPECT_TRUE(newRequestEvents().empty());
}

// A body that does not parse is logged by the parser's error id and offset,
// once per path and window, never with its text.
TEST_F(TranscriptionRoutesTest, BrokenBodiesAreLoggedWithoutTheirText) {
  server.onDemandTranscriptionHandler = [](const std::string&, std::string&, std::string&, std::string&,
                                           std::string&) { return true; };
  server.fileTranscriptionHandler = [](const std::string&, const std::string&, json&, std::string&, std::string&) {
    return true;
  };
  start();
  const std::string broken = R"({"sessionId": "TOKEN-MARKER-eyJhbGciOi", oops})";
  for (int i = 0; i < 3; ++i) {
    const Answer answer = send("POST", "/api/transcribe/run", broken);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, errorBody("invalid json"));
  }
  EXPECT_EQ(send("POST", "/api/transcribe/file", "{\"path\": \"TOKEN-MARKER\xff\"}").status, 400);
  const auto events = corvanta_test::loggedEvents("http.invalid_json");
  EXPECT_EQ(levelsAndMessages(events),
            (std::vector<std::string>{
                R"(WARN {"event":"http.invalid_json","path":"/api/transcribe/run","error":"parse_error.101 at byte 42"})",
                R"(WARN {"event":"http.invalid_json","path":"/api/transcribe/file","error":"parse_error.101 at byte 23"})"}));
  EXPECT_EQ(corvanta_test::loggedText().find("MARKER"), std::string::npos);
}

TEST_F(TranscriptionRoutesTest, HostileBodiesReachTheHandlers) {
  server.preprocessorConfigProvider = [] { return json::object(); };
  server.preprocessorConfigUpdateHandler = [](const json&) {};
  server.onDemandTranscriptionHandler = [](const std::string&, std::string& jobId, std::string&, std::string&,
                                           std::string&) {
    jobId = "job";
    return true;
  };
  server.fileTranscriptionHandler = [](const std::string&, const std::string&, json&, std::string&, std::string&) {
    return true;
  };
  server.transcribeDownloadHandler = [](const std::string&, std::string& result, std::string&) {
    result = "queued";
    return true;
  };
  server.transcribeModelsPathUpdateHandler = [](const std::string&, bool, json&, std::string&) { return true; };
  start();
  corvanta_test::expectWriteRoutesSurviveHostileBodies(server);
}

}  // namespace
