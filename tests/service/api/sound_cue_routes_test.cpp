// The sound-cue routes over the process-wide sound-cue settings of this
// platform: only the enabled flag is kept, every sound is "none" and no
// preview plays.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "route_family_fixture.h"
#include "service/recording/sound_cues.h"

namespace {

using corvanta::service::SoundCues;
using corvanta_test::Answer;
using corvanta_test::errorBody;

std::string snapshotWith(bool enabled) {
  std::string events;
  for (const char* name : {"game_detected", "idle_recording_warning", "notification_error", "record_pause",
                           "record_resume", "record_start", "record_stop"}) {
    if (!events.empty()) events += ",";
    events += std::string("\"") + name + R"(":{"resolved_path":"","sound_key":"none"})";
  }
  return std::string(R"({"available_sounds":["none"],"enabled":)") + (enabled ? "true" : "false") + R"(,"events":{)" +
         events + "}}";
}

class SoundCueRoutesTest : public corvanta_test::RouteFamilyTest {
 protected:
  void SetUp() override {
    SoundCues::instance().setEnabled(true);
    start();
  }
  void TearDown() override {
    SoundCues::instance().setEnabled(true);
    RouteFamilyTest::TearDown();
  }
};

TEST_F(SoundCueRoutesTest, Requests) {
  const std::string unknownKey = errorBody("unknown sound_key (pick from /api/sound-cues.available_sounds)");
  const std::string expectedPair = errorBody("expected { event: <string>, sound_key: <string> }");
  const std::string expectedKey = errorBody("expected { sound_key: <string> }");
  const std::string expectedFlag = errorBody("expected { audio_cues_enabled: <bool> }");
  const std::string invalid = errorBody("invalid JSON");
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/sound-cues", "", 200, snapshotWith(true)},
      {"GET", "/api/settings/audio-cues", "", 200, R"({"audio_cues_enabled":true})"},
      {"PUT", "/api/sound-cues", R"({"event": "record_start", "sound_key": "chime"})", 200, snapshotWith(true)},
      {"PUT", "/api/sound-cues", R"({"event": "Record_Start", "sound_key": "none"})", 400, errorBody("unknown event")},
      {"PUT", "/api/sound-cues", R"({"event": "record_start", "sound_key": 3})", 400, expectedPair},
      {"PUT", "/api/sound-cues", R"({"event": "record_start"})", 400, expectedPair},
      {"PUT", "/api/sound-cues", R"(["record_start", "none"])", 400, expectedPair},
      {"PUT", "/api/sound-cues", "", 400, invalid},
      {"PUT", "/api/sound-cues", "{", 400, invalid},
      {"POST", "/api/sound-cues/preview", R"({"sound_key": "none"})", 400, unknownKey},
      {"POST", "/api/sound-cues/preview", R"({"sound_key": "chime"})", 400, unknownKey},
      {"POST", "/api/sound-cues/preview", R"({"sound_key": null})", 400, expectedKey},
      {"POST", "/api/sound-cues/preview", "", 400, invalid},
      {"PUT", "/api/settings/audio-cues", R"({"audio_cues_enabled": 0})", 400, expectedFlag},
      {"PUT", "/api/settings/audio-cues", R"({"audio_cues_enabled": "false"})", 400, expectedFlag},
      {"PUT", "/api/settings/audio-cues", "", 400, invalid},
      {"GET", "/api/settings/audio-cues", "", 200, R"({"audio_cues_enabled":true})"},
      {"PUT", "/api/settings/audio-cues", R"({"audio_cues_enabled": false})", 200, R"({"audio_cues_enabled":false})"},
      {"GET", "/api/settings/audio-cues", "", 200, R"({"audio_cues_enabled":false})"},
      {"GET", "/api/sound-cues", "", 200, snapshotWith(false)},
      {"PUT", "/api/settings/audio-cues", R"({"audio_cues_enabled": true})", 200, R"({"audio_cues_enabled":true})"},
      {"GET", "/api/sound-cues", "", 200, snapshotWith(true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    const Answer answer = send(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
}

TEST_F(SoundCueRoutesTest, SignedOutCallersChangeNothing) {
  EXPECT_EQ(
      send("PUT", "/api/settings/audio-cues", R"({"audio_cues_enabled": false})", corvanta_test::Credentials::Secret)
          .status,
      401);
  EXPECT_TRUE(SoundCues::instance().enabled());
}

}  // namespace
