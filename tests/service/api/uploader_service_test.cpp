// A recording made through the API goes up to object storage, steered and
// watched through the uploader's routes: the whole service (the service
// driver, with the uploader on a local TLS stand-in of the cloud API) under
// the test display and audio server. Held back by a worker pause, the
// recording's files are paused and resumed by session (a session id that
// reads as SQL touches nothing), then uploaded under a bandwidth cap slow
// enough for the status route to show the transfer under way; the history
// and the object store show the result.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/host/service_process.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "support/upload_peers.h"

namespace {

using host_test::ServiceProcess;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kGameTargets = R"({"targets":[{
    "name": "Upload Game", "exe": "x11_test_window", "slug": "upload-game", "gameStoreId": "store-upload",
    "igdbId": 4712, "processMatch": {"cmdlineContainsAny": ["--COLOR 3366CC"]}}]})";

class UploaderService : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    std::string error;
    ASSERT_TRUE(corvanta_test::makeTestPki(pkiDir, pki, error)) << error;
    objects = std::make_unique<corvanta_test::ObjectStore>(pki.serverPem, pki.serverKey);
    ASSERT_TRUE(objects->ok());
    cloud = std::make_unique<corvanta_test::CloudApi>(pki.serverPem, pki.serverKey, objects.get());
    cloud->setExpectedToken(token);
    cloud->setUserId("upload-user-0123456789");
    game = std::make_unique<corvanta_test::TestWindow>(std::vector<std::string>{
        "--fps", "30", "--width", "640", "--height", "360", "--x", "40", "--y", "40", "--color", "3366CC"});
    ASSERT_TRUE(game->ready());
    service = std::make_unique<ServiceProcess>(runtime.path(),
                                               std::vector<std::string>{"SSL_CERT_FILE=" + pki.caPem.string()}, "0",
                                               std::vector<std::string>{cloud->endpoint()}, SERVICE_DRIVER);
    ASSERT_TRUE(service->waitListening()) << service->log();
    api = service->client();
  }
  void TearDown() override {
    if (api) api->Post("/shutdown", "", "application/json");
    if (service) service->wait(30s);
  }

  // Status and body of one request; the body parsed when it is JSON.
  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.body = body;
    request.set_header("Content-Type", "application/json");
    const auto result = api->send(request);
    if (!result) return {0, nullptr};
    return {result->status, json::parse(result->body, nullptr, false)};
  }
  json uploaderStatus() { return call("GET", "/api/uploader/status").second; }
  json history() { return call("GET", "/api/uploader/history").second.value("history", json::array()); }
  std::vector<std::string> historyStatuses() {
    std::vector<std::string> out;
    for (const auto& row : history()) out.push_back(row.value("file_name", "?") + ":" + row.value("status", "?"));
    std::sort(out.begin(), out.end());
    return out;
  }

  const std::string token = host_test::testToken("upload-user-0123456789");
  corvanta_test::TempDir pkiDir, runtime;
  corvanta_test::TestPki pki;
  std::unique_ptr<corvanta_test::ObjectStore> objects;
  std::unique_ptr<corvanta_test::CloudApi> cloud;
  std::unique_ptr<corvanta_test::TestWindow> game;
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<httplib::Client> api;
};

TEST_F(UploaderService, ARecordingIsUploadedWhileTheRoutesWatchAndSteer) {
  // Signed in; short test recordings count; the worker holds everything back.
  auto [authStatus, auth] = call("POST", "/api/auth", json{{"access_token", token}}.dump());
  ASSERT_EQ(authStatus, 200) << auth;
  auto [configStatus, config] = call("PUT", "/api/uploader/config", R"({"minVideoSizeBytes": 0})");
  ASSERT_EQ(configStatus, 200) << config;
  ASSERT_EQ(call("POST", "/api/uploader/action", R"({"action": "pause"})").first, 200);
  ASSERT_EQ(call("PUT", "/api/monitor/targets", kGameTargets).first, 200);

  auto [startStatus, start] = call("POST", "/api/record/start");
  ASSERT_EQ(startStatus, 200) << start << service->log();
  std::this_thread::sleep_for(2s);
  auto [stopStatus, stop] = call("POST", "/api/record/stop");
  ASSERT_EQ(stopStatus, 200) << stop;

  fs::path mp4;
  for (const auto& e : fs::directory_iterator(service->recordings())) {
    if (e.path().extension() == ".mp4") mp4 = e.path();
  }
  ASSERT_FALSE(mp4.empty());
  const std::string csvName = mp4.stem().string() + "_input.csv";
  const std::string video = corvanta_test::readFile(mp4);
  ASSERT_GT(video.size(), 0u);

  // Registered and waiting.
  const auto both = [&](const std::string& state) {
    std::vector<std::string> rows{mp4.filename().string() + ":" + state, csvName + ":" + state};
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  ASSERT_EQ(historyStatuses(), both("pending"));
  const std::string sessionId = history().at(0).value("session_id", "");
  ASSERT_FALSE(sessionId.empty());
  json status = uploaderStatus();
  EXPECT_EQ(status["isPaused"], true);
  // The input CSV counts once its video is up.
  EXPECT_EQ(status["pendingFiles"], 1);
  EXPECT_EQ(status["pendingFileNames"], json::array({mp4.filename().string()}));

  // Ids reach the store as values: one that reads as SQL matches no session.
  auto [injected, injectedBody] = call("POST", "/api/uploader/session-pause", R"({"sessionId": "x' OR '1'='1"})");
  EXPECT_EQ(injected, 200);
  EXPECT_EQ(injectedBody, json({{"success", true}, {"paused", 0}}));
  auto [paused, pausedBody] = call("POST", "/api/uploader/session-pause", json{{"sessionId", sessionId}}.dump());
  EXPECT_EQ(paused, 200);
  EXPECT_EQ(pausedBody, json({{"success", true}, {"paused", 2}}));
  EXPECT_EQ(historyStatuses(), both("paused"));
  EXPECT_EQ(uploaderStatus()["pendingFiles"], 0);
  auto [resumed, resumedBody] = call("POST", "/api/uploader/session-resume", "{}");
  EXPECT_EQ(resumed, 200);
  EXPECT_EQ(resumedBody, json({{"success", true}, {"resumed", 2}}));

  // A cap that makes the video take about three seconds.
  const uint64_t cap = std::max<uint64_t>(video.size() / 3, 4096);
  auto [capStatus, capBody] = call("PUT", "/api/uploader/config", json{{"maxBandwidthBps", cap}}.dump());
  ASSERT_EQ(capStatus, 200);
  EXPECT_EQ(capBody["config"]["maxBandwidthBps"], cap);
  const json applied = call("GET", "/api/uploader/config").second;
  EXPECT_EQ(applied["maxBandwidthBps"], cap);
  EXPECT_EQ(applied["minVideoSizeBytes"], 0) << "the earlier change is kept";
  ASSERT_EQ(call("POST", "/api/uploader/action", R"({"action": "resume"})").first, 200);

  json inFlight;
  ASSERT_TRUE(corvanta_test::waitFor(
      [&] {
        status = uploaderStatus();
        // Sent in part or whole, but held by the cap before it counts.
        if (status.value("isUploading", false) && status.value("currentFile", "") == mp4.filename().string() &&
            status.value("currentFileBytesUploaded", 0) > 0 && status.value("totalUploaded", 0) == 0) {
          inFlight = status;
        }
        return status.value("totalUploaded", 0) == 2;
      },
      90s))
      << status << "\n" << service->log();
  ASSERT_TRUE(inFlight.is_object()) << "the status never showed the video under way";
  EXPECT_EQ(inFlight["currentFilePath"], mp4.string());
  EXPECT_EQ(inFlight["currentFileType"], "mp4");
  EXPECT_EQ(inFlight["currentFileSize"], video.size());
  EXPECT_EQ(inFlight["currentFileProgress"],
            inFlight["currentFileBytesUploaded"].get<uint64_t>() * 100 / video.size());
  EXPECT_EQ(inFlight["lastUploadTime"], "");

  EXPECT_EQ(status["pendingFiles"], 0);
  EXPECT_EQ(status["totalFailed"], 0);
  EXPECT_EQ(status["authState"], "ok");
  EXPECT_NE(status["lastUploadTime"], "");
  EXPECT_GE(status["bytesUploaded"].get<uint64_t>(), video.size());
  EXPECT_EQ(historyStatuses(), both("uploaded"));
  for (const auto& row : history()) EXPECT_GT(row.value("uploaded_at", 0LL), 0) << row;

  // The object store holds the video as it lies on disk.
  bool found = false;
  for (const auto& key : objects->objectKeys()) {
    const auto object = objects->object(key);
    if (object && object->body == video) found = true;
  }
  EXPECT_TRUE(found) << "no stored object equals the recording";
}

}  // namespace
