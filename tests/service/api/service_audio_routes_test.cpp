// The audio routes of the real corvanta-core against the test audio server:
// the device list names its microphone, and a microphone test records a
// clip from the chosen device while a stop request answers at once without
// cutting it short.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/host/service_process.h"
#include "support/test_env.h"

namespace {

using host_test::ServiceProcess;
using nlohmann::json;
using namespace std::chrono_literals;

// Seconds of audio in an ADTS AAC stream (1024 samples per frame); -1 when
// the stream does not parse from start to end.
double adtsSeconds(const std::string& bytes) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
  size_t at = 0;
  size_t frames = 0;
  int rate = 0;
  while (at + 7 <= bytes.size()) {
    const auto* h = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return -1;
    const int index = (h[2] >> 2) & 0x0F;
    if (index >= 12) return -1;
    rate = kRates[index];
    const size_t length = (static_cast<size_t>(h[3] & 0x03) << 11) | (static_cast<size_t>(h[4]) << 3) | (h[5] >> 5);
    if (length < 7) return -1;
    at += length;
    ++frames;
  }
  if (at != bytes.size() || rate == 0) return -1;
  return static_cast<double>(frames) * 1024.0 / rate;
}

TEST(ServiceAudioRoutes, DevicesAndAMicrophoneTest) {
  CORVANTA_REQUIRE_AUDIO();
  corvanta_test::TempDir runtime;
  ServiceProcess service(runtime.path());
  ASSERT_TRUE(service.waitListening()) << service.log();
  auto api = service.client();
  const auto auth = api->Post("/api/auth", {{"Authorization", "Bearer " + host_test::testToken("audio-user")}}, "",
                              "application/json");
  ASSERT_TRUE(auth);
  ASSERT_EQ(auth->status, 200) << auth->body;

  const auto devices = api->Get("/api/audio/devices");
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->status, 200);
  const json list = json::parse(devices->body);
  EXPECT_EQ(devices->body, list.dump(2));
  json sine;
  for (const auto& d : list.at("devices")) {
    if (d.at("id") == "corvanta_sine") sine = d;
  }
  ASSERT_TRUE(sine.is_object()) << devices->body;
  EXPECT_EQ(sine, json({{"id", "corvanta_sine"},
                        {"name", "Corvanta-Sine-Microphone"},
                        {"isDefault", true},
                        {"sampleRate", sine.at("sampleRate")},
                        {"channels", 1}}));
  EXPECT_GT(sine.at("sampleRate").get<int>(), 0);

  const auto chosen = api->Post("/api/audio/mic-config", json{{"deviceId", "corvanta_sine"}}.dump(), "application/json");
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->status, 200) << chosen->body;

  // The test runs on its worker for its whole length; the stop request is
  // served beside it and answers while it still runs.
  std::atomic<bool> testAnswered{false};
  int testStatus = 0;
  std::string testBody;
  std::thread runner([&] {
    auto own = service.client();
    if (auto r = own->Post("/api/audio/mic-test", R"({"seconds": 0})", "application/json")) {
      testStatus = r->status;
      testBody = r->body;
    }
    testAnswered = true;
  });
  std::this_thread::sleep_for(500ms);
  const auto stop = api->Post("/api/audio/mic-test/stop", "", "application/json");
  const bool stopAnsweredFirst = !testAnswered;
  runner.join();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_EQ(stop->body, R"({"success":true})");
  EXPECT_TRUE(stopAnsweredFirst);

  ASSERT_EQ(testStatus, 200) << testBody << "\n" << service.log();
  const json answer = json::parse(testBody);
  const std::filesystem::path clipPath = answer.value("path", "");
  EXPECT_EQ(testBody, json({{"success", true}, {"path", clipPath.string()}, {"seconds", 0}}).dump());
  // Written to the service's own runtime directory, not the shared /tmp.
  EXPECT_EQ(clipPath, runtime.path() / "corvanta_mic_test.aac");
  // The hook records three seconds of wall-clock time for anything below
  // one; how much of that the test audio server delivers varies, so only
  // a whole ADTS stream with audio in it is required here.
  const double seconds = adtsSeconds(corvanta_test::readFile(clipPath));
  EXPECT_GT(seconds, 0.5);
  EXPECT_LT(seconds, 3.5);
}

}  // namespace
