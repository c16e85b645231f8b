// The sign-in, audio, push-to-talk, lobby and transcription routes inside
// the real corvanta-core, over the hooks the service installs (or leaves
// empty): a sign-in through POST /api/auth opens the full-authentication
// routes, the microphone settings live as long as the process, push-to-talk
// settings survive a restart, and the families nobody serves answer 503.

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "service/api/route_table.h"
#include "service/host/service_process.h"
#include "service/store/sqlite_state.h"
#include "support/test_env.h"

namespace {

using host_test::ServiceProcess;
using nlohmann::json;
using namespace std::chrono_literals;

// A service on `home`, signed in through POST /api/auth. Each start has a
// runtime directory of its own, so the log it is read from is its own.
class SignedInService {
 public:
  explicit SignedInService(const corvanta_test::TempDir& home) : service(runtime.path(), {"HOME=" + home.str()}) {
    started = service.waitListening();
    if (!started) return;
    api = service.client();
    const auto auth = api->Post("/api/auth", {{"Authorization", "Bearer " + host_test::testToken("route-user")}}, "",
                                "application/json");
    signedIn = auth && auth->status == 200 &&
               auth->body == R"({"message":"Auth updated, games refreshed","success":true})";
  }
  ~SignedInService() {
    if (api) api->Post("/shutdown", "", "application/json");
    service.wait(30s);
  }
  // Shuts down and says whether the process ended cleanly.
  bool stop() {
    const auto bye = api->Post("/shutdown", "", "application/json");
    api.reset();
    return bye && service.wait(30s) == 0;
  }

  corvanta_test::TempDir runtime;
  ServiceProcess service;
  std::unique_ptr<httplib::Client> api;
  bool started = false;
  bool signedIn = false;
};

json storedSetting(const std::filesystem::path& database, const std::string& key) {
  corvanta::SQLiteState state;
  std::string err;
  if (!state.initialize(database, err)) return "cannot open: " + err;
  const auto value = state.getSetting(key);
  state.shutdown();
  return value ? json(*value) : json(nullptr);
}

TEST(ServiceRoutes, SignInOpensTheAudioRoutes) {
  corvanta_test::TempDir runtime, home;
  ServiceProcess service(runtime.path(), {"HOME=" + home.str()});
  ASSERT_TRUE(service.waitListening()) << service.log();
  auto api = service.client();
  const auto before = api->Get("/api/audio/mic-config");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 401);
  EXPECT_EQ(before->body, R"({"code":"AUTH_REQUIRED","error":"Not authenticated"})");

  const auto missing = api->Post("/api/auth", "", "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body, "{\"error\":\"Missing token \xE2\x80\x94 send via Authorization: Bearer header or "
                           "{\\\"access_token\\\": \\\"...\\\"}\"}");

  const json body{{"access_token", host_test::testToken("route-user")}};
  const auto auth = api->Post("/api/auth", body.dump(), "application/json");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->status, 200);
  EXPECT_EQ(auth->body, R"({"message":"Auth updated, games refreshed","success":true})");
  const auto after = api->Get("/api/audio/mic-config");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, json({{"deviceId", ""}, {"enabled", false}, {"muted", false}, {"aacBitrateBps", 128000}})
                             .dump(2));
  const auto bye = api->Post("/shutdown", "", "application/json");
  ASSERT_TRUE(bye);
  EXPECT_EQ(service.wait(30s), 0);
  const std::string log = service.log();
  EXPECT_NE(log.find(R"({"event":"http.request","method":"POST","path":"/api/auth","status":"ok"})"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(body["access_token"].get<std::string>()), std::string::npos) << "no token in the log";
}

TEST(ServiceRoutes, MicrophoneSettingsTakeOnlyWellTypedMembers) {
  corvanta_test::TempDir home;
  SignedInService s(home);
  ASSERT_TRUE(s.started) << s.service.log();
  ASSERT_TRUE(s.signedIn) << s.service.log();
  struct Case {
    const char* name;
    std::string body;
    json config;  // answered, and read back by GET
  };
  const json defaults = {{"deviceId", ""}, {"enabled", false}, {"muted", false}, {"aacBitrateBps", 128000}};
  const std::vector<Case> cases = {
      {"empty body", "", defaults},
      {"array", "[1]", defaults},
      {"string", R"("on")", defaults},
      {"fractional bit rate is ignored", R"({"aacBitrateBps": 96000.5})", defaults},
      {"flag as a string is ignored", R"({"enabled": "true"})", defaults},
      {"whole bit rate", R"({"aacBitrateBps": 96000})",
       {{"deviceId", ""}, {"enabled", false}, {"muted", false}, {"aacBitrateBps", 96000}}},
      {"bit rate beyond 32 bits saturates", R"({"aacBitrateBps": 5000000000})",
       {{"deviceId", ""}, {"enabled", false}, {"muted", false}, {"aacBitrateBps", 2147483647}}},
      {"device and flags", R"({"deviceId": "corvanta_sine", "enabled": true, "muted": true, "gain": 4})",
       {{"deviceId", "corvanta_sine"}, {"enabled", true}, {"muted", true}, {"aacBitrateBps", 2147483647}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = s.api->Post("/api/audio/mic-config", c.body, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, json({{"success", true}, {"config", c.config}}).dump());
    const auto read = s.api->Get("/api/audio/mic-config");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body, c.config.dump(2));
  }
  const auto meter = s.api->Get("/api/audio/mic-meter");
  ASSERT_TRUE(meter);
  EXPECT_EQ(meter->body, R"({"level":0.0,"running":false})");
  ASSERT_TRUE(s.stop()) << s.service.log();

  // Held in memory only: a new process starts from the defaults.
  SignedInService again(home);
  ASSERT_TRUE(again.signedIn) << again.service.log();
  const auto read = again.api->Get("/api/audio/mic-config");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, defaults.dump(2));
}

TEST(ServiceRoutes, PushToTalkAnswersTheEffectiveSettingAndStoresTheRequest) {
  corvanta_test::TempDir home;
  const auto database = home.path() / "Library" / "Application Support" / "Corvanta" / "upload_state.db";
  {
    SignedInService s(home);
    ASSERT_TRUE(s.signedIn) << s.service.log();
    struct Case {
      const char* name;
      std::string body;
      std::string answer;
    };
    const std::vector<Case> cases = {
        {"a key alone switches it off", R"({"key": "F9"})", R"({"enabled":false,"key":"F9"})"},
        {"empty body clears the key", "", R"({"enabled":false,"key":""})"},
        {"on with a known key", R"({"enabled": true, "key": "F9"})", R"({"enabled":true,"key":"F9"})"},
        {"a key the monitor does not know", R"({"enabled": true, "key": "Hyper"})", R"({"enabled":false,"key":""})"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto answer = s.api->Put("/api/ptt", c.body, "application/json");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, c.answer);
      const auto read = s.api->Get("/api/ptt");
      ASSERT_TRUE(read);
      EXPECT_EQ(read->body, json::parse(c.answer).dump(2));
    }
    ASSERT_TRUE(s.stop()) << s.service.log();
  }
  // The request is stored as it came, not as push-to-talk took it.
  EXPECT_EQ(storedSetting(database, "ptt.enabled"), "true");
  EXPECT_EQ(storedSetting(database, "ptt.key"), "Hyper");
  {
    SignedInService s(home);
    ASSERT_TRUE(s.signedIn) << s.service.log();
    const auto read = s.api->Get("/api/ptt");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body, json({{"enabled", false}, {"key", ""}}).dump(2));
    const auto set = s.api->Put("/api/ptt", R"({"enabled": true, "key": "Mouse_X2"})", "application/json");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->body, R"({"enabled":true,"key":"Mouse_X2"})");
    ASSERT_TRUE(s.stop()) << s.service.log();
  }
  SignedInService s(home);
  ASSERT_TRUE(s.signedIn) << s.service.log();
  const auto read = s.api->Get("/api/ptt");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, json({{"enabled", true}, {"key", "Mouse_X2"}}).dump(2));
}

TEST(ServiceRoutes, LobbyTranscriptionAndPreprocessorAnswer503AfterAuthentication) {
  corvanta_test::TempDir home;
  SignedInService s(home);
  ASSERT_TRUE(s.signedIn) << s.service.log();
  const std::string validLobby =
      R"({"lobby_id": "0f8fad5b-d9cb-469f-a165-70867728950e", "lobby_code": "AB12CD", "game_slug": "deep-rock"})";
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    const char* unavailable;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/lobby/set", validLobby, "Lobby handler not available"},
      {"POST", "/api/lobby/clear", "", "Lobby handler not available"},
      {"GET", "/api/lobby/status", "", "Lobby status not available"},
      {"GET", "/api/preprocessor/config", "", "Preprocessor config not available"},
      {"PUT", "/api/preprocessor/config", "{}", "Preprocessor config not available"},
      {"GET", "/api/transcribe/recommended", "", "Transcribe planner not available"},
      {"GET", "/api/transcribe/privacy-gate", "", "Privacy gate not available"},
      {"GET", "/api/transcribe/jobs", "", "Transcription jobs not available"},
      {"POST", "/api/transcribe/run", R"({"sessionId": "s-1"})", "On-demand transcription not available"},
      {"POST", "/api/transcribe/file", "{", "File transcription not available"},
      {"GET", "/api/transcribe/models", "", "Transcribe models not available"},
      {"POST", "/api/transcribe/download", R"({"modelId": "base"})", "Transcribe download not available"},
      {"DELETE", "/api/transcribe/model/base.en", "", "Transcribe delete not available"},
      {"GET", "/api/transcribe/models-path", "", "Transcribe models-path not available"},
      {"POST", "/api/transcribe/models-path", R"({"path": "/m"})", "Transcribe models-path not available"},
  };
  httplib::Client anonymous("127.0.0.1", s.service.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    request.body = c.body;
    request.set_header("Content-Type", "application/json");
    const auto refused = anonymous.send(request);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << "authentication comes first";
    request.set_header("X-Api-Key", host_test::kSecret);
    const auto answer = s.api->send(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, json({{"error", c.unavailable}}).dump());
  }
  ASSERT_TRUE(s.stop()) << s.service.log();
  const std::string log = s.service.log();
  for (const char* line : {
           R"({"event":"http.request","method":"POST","path":"/api/transcribe/run"})",
           R"({"event":"http.request","method":"POST","path":"/api/transcribe/file"})",
           R"({"event":"http.request","method":"GET","path":"/api/transcribe/models"})",
           R"({"event":"http.request","method":"POST","path":"/api/transcribe/download"})",
           R"({"event":"http.request","path":"/api/transcribe/download","status":"unavailable","reason":"callback_not_set"})",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // Only the signed-in requests arrived: one line per route.
  size_t runLines = 0;
  for (size_t at = log.find("\"path\":\"/api/transcribe/run\"}"); at != std::string::npos;
       at = log.find("\"path\":\"/api/transcribe/run\"}", at + 1)) {
    ++runLines;
  }
  EXPECT_EQ(runLines, 1u);
}

}  // namespace

namespace {

// What /api/docs says of the service it is served by: the address it
// listens on (here one the system chose), and which answers come indented;
// every other JSON answer of a GET is compact.
TEST(ServiceRoutes, TheDocsPageTellsTheTruthAboutThisService) {
  corvanta_test::TempDir home;
  SignedInService s(home);
  ASSERT_TRUE(s.started && s.signedIn) << s.service.log();
  const auto docs = s.api->Get("/api/docs");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->status, 200);
  const std::string& page = docs->body;
  EXPECT_NE(page.find("<code>http://127.0.0.1:" + std::to_string(s.service.port()) + "</code>"), std::string::npos);
  EXPECT_EQ(page.find("127.0.0.1:8080"), std::string::npos);

  std::set<std::string> documented;
  const auto list = page.find("<ul id=\"indented-answers\">");
  ASSERT_NE(list, std::string::npos);
  const std::string items = page.substr(list, page.find("</ul>", list) - list);
  for (size_t at = items.find("<code>GET "); at != std::string::npos; at = items.find("<code>GET ", at + 1))
    documented.insert(items.substr(at + 10, items.find("</code>", at) - at - 10));

  std::set<std::string> indented;
  size_t compact = 0;
  for (const auto& route : corvanta::service::routeTable()) {
    const std::string path = route.pattern;
    if (std::string(route.method) != "GET" || path.find('(') != std::string::npos || path == "/api/docs") continue;
    const auto answer = s.api->Get(path);
    ASSERT_TRUE(answer) << path;
    if (answer->status != 200) continue;  // the families this build does not serve (503)
    ASSERT_TRUE(json::accept(answer->body)) << path;
    if (answer->body.find('\n') != std::string::npos) {
      indented.insert(path);
    } else {
      ++compact;
    }
  }
  EXPECT_EQ(indented, documented);
  EXPECT_GT(compact, 10u);
}

}  // namespace
