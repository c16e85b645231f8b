// Settings, hotkeys and the documentation page, with settings hooks that
// keep their values as the service host does (each under its own lock, only
// to copy or replace): the patch rules, validation of every section before
// any change, rejections part-way, concurrent patches, and the page.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "route_family_fixture.h"
#include "service/api/route_table.h"
#include "service/api/settings_routes.h"

namespace {

using corvanta::service::HotkeySettings;
using corvanta::service::RecorderWarningSettings;
using corvanta_test::Answer;
using corvanta_test::errorBody;
namespace detail = corvanta::service::http_server_detail;

TEST(HotkeyPatch, Rules) {
  const HotkeySettings current{"F5", "F6", "F7", "F8"};
  struct Case {
    const char* name;
    nlohmann::json patch;
    bool ok;
    std::string error;
    HotkeySettings out;  // when ok
  };
  const std::vector<Case> cases = {
      {"one member", {{"stop_recording", "F10"}}, true, "", {"F5", "F10", "F7", "F8"}},
      {"toggle_recording is the start hotkey", {{"toggle_recording", "F9"}}, true, "", {"F9", "F6", "F7", "F8"}},
      {"toggle_recording wins over start_recording",
       {{"start_recording", "A"}, {"toggle_recording", "B"}},
       true,
       "",
       {"B", "F6", "F7", "F8"}},
      {"empty names are accepted", {{"mute_mic", ""}}, true, "", {"F5", "F6", "", "F8"}},
      {"other members ignored", {{"toggle_overlay", "O"}, {"recording", 1}}, true, "", {"F5", "F6", "F7", "O"}},
      {"non-string member", {{"mute_mic", 7}}, false, "mute_mic must be a string", {}},
      {"null member counts as given", {{"toggle_overlay", nullptr}}, false, "toggle_overlay must be a string", {}},
      {"no member", nlohmann::json::object(), false, "no hotkey fields provided", {}},
      {"only unknown members", {{"hotkeys", {{"mute_mic", "F9"}}}}, false, "no hotkey fields provided", {}},
      {"not an object", nlohmann::json::array({"F1"}), false, "no hotkey fields provided", {}},
      {"null", nullptr, false, "no hotkey fields provided", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HotkeySettings out;
    std::string error;
    EXPECT_EQ(detail::applyHotkeyPatchFromJson(c.patch, current, out, error), c.ok);
    EXPECT_EQ(error, c.error);
    if (c.ok) {
      EXPECT_EQ(detail::hotkeySettingsToJson(out), detail::hotkeySettingsToJson(c.out));
    }
  }
}

TEST(WarningPatch, Rules) {
  struct Case {
    const char* name;
    nlohmann::json patch;
    bool ok;
    std::string error;
    bool out;
  };
  const std::vector<Case> cases = {
      {"snake case", {{"idle_recording_reminder_enabled", false}}, true, "", false},
      {"camel case", {{"idleRecordingReminderEnabled", false}}, true, "", false},
      {"camel case wins",
       {{"idle_recording_reminder_enabled", false}, {"idleRecordingReminderEnabled", true}},
       true,
       "",
       true},
      {"string",
       {{"idle_recording_reminder_enabled", "no"}},
       false,
       "idle_recording_reminder_enabled must be a boolean",
       false},
      {"number in camel case",
       {{"idleRecordingReminderEnabled", 0}},
       false,
       "idleRecordingReminderEnabled must be a boolean",
       false},
      {"none", {{"enabled", false}}, false, "no warning fields provided", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderWarningSettings out;
    std::string error;
    EXPECT_EQ(detail::applyRecorderWarningPatchFromJson(c.patch, RecorderWarningSettings{true}, out, error), c.ok);
    EXPECT_EQ(error, c.error);
    if (c.ok) {
      EXPECT_EQ(out.idle_recording_reminder_enabled, c.out);
    }
  }
}

// The values behind the hooks, kept as the service host keeps them.
struct SettingsStore {
  std::mutex mutex;
  HotkeySettings hotkeys;
  RecorderWarningSettings warnings;
  std::string language = "auto";
  std::optional<std::string> rejectHotkeys;  // set: the update handler refuses with this text
  std::optional<std::string> rejectWarnings;
  std::optional<std::string> rejectLanguage;
  std::atomic<int> updates{0};
  std::atomic<int> configUpdates{0};
  std::chrono::milliseconds readDelay{0};

  void install(corvanta::service::HttpServer& server, bool withLanguage) {
    server.hotkeySettingsProvider = [this] {
      HotkeySettings copy;
      {
        std::lock_guard<std::mutex> lock(mutex);
        copy = hotkeys;
      }
      // A slow caller: the copy may be stale by the time it is used.
      std::this_thread::sleep_for(readDelay);
      return copy;
    };
    server.hotkeySettingsUpdateHandler = [this](const HotkeySettings& value, std::string& error) {
      std::lock_guard<std::mutex> lock(mutex);
      if (rejectHotkeys) {
        error = *rejectHotkeys;
        return false;
      }
      ++updates;
      hotkeys = value;
      return true;
    };
    server.warningSettingsProvider = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      return warnings;
    };
    server.warningSettingsUpdateHandler = [this](const RecorderWarningSettings& value, std::string& error) {
      std::lock_guard<std::mutex> lock(mutex);
      if (rejectWarnings) {
        error = *rejectWarnings;
        return false;
      }
      ++updates;
      warnings = value;
      return true;
    };
    server.setConfigUpdateCallback([this] { ++configUpdates; });
    if (!withLanguage) return;
    server.transcriptionLanguageProvider = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      return language;
    };
    server.transcriptionLanguageUpdateHandler = [this](const std::string& value, std::string& error) {
      std::lock_guard<std::mutex> lock(mutex);
      if (rejectLanguage) {
        error = *rejectLanguage;
        return false;
      }
      ++updates;
      language = value;
      return true;
    };
  }

  nlohmann::json state() {
    std::lock_guard<std::mutex> lock(mutex);
    return {{"hotkeys", detail::hotkeySettingsToJson(hotkeys)},
            {"warnings", detail::recorderWarningSettingsToJson(warnings)},
            {"language", language}};
  }
};

const char kDefaultHotkeys[] =
    R"({"mute_mic":"F7","start_recording":"F5","stop_recording":"F6","toggle_overlay":"F8","toggle_recording":"F5"})";

class SettingsRoutesTest : public corvanta_test::RouteFamilyTest {
 protected:
  SettingsStore store;
};

// With the hooks the service host installs (no transcription language).
TEST_F(SettingsRoutesTest, PatchTableAsTheServiceWiresIt) {
  store.install(server, false);
  start();
  const std::string required = errorBody("hotkeys, warnings, or transcription object is required");
  const std::string languageUnavailable = errorBody("transcription language update not available");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"empty body", "", 400, required, false},
      {"only the recording section", R"({"recording": {"fps": 30}})", 400, required, false},
      {"null body", "null", 400, required, false},
      {"array body", R"([{"hotkeys": {}}])", 400, required, false},
      {"not JSON", "{hotkeys", 400, errorBody("invalid json"), false},
      {"empty hotkeys", R"({"hotkeys": {}})", 400, errorBody("no hotkey fields provided"), false},
      {"hotkeys not an object", R"({"hotkeys": "F9"})", 400, errorBody("hotkeys must be an object"), false},
      {"bad hotkey", R"({"hotkeys": {"mute_mic": 7}})", 400, errorBody("mute_mic must be a string"), false},
      {"warnings not an object", R"({"warnings": []})", 400, errorBody("warnings must be an object"), false},
      {"bad warning", R"({"warnings": {"idle_recording_reminder_enabled": "no"}})", 400,
       errorBody("idle_recording_reminder_enabled must be a boolean"), false},
      {"transcription not an object", R"({"transcription": "de"})", 400, errorBody("transcription must be an object"),
       false},
      {"transcription without language", R"({"transcription": {}})", 400,
       errorBody("transcription.language (string) is required"), false},
      {"numeric language", R"({"transcription": {"language": 1}})", 400,
       errorBody("transcription.language (string) is required"), false},
      {"language without its hook", R"({"transcription": {"language": "de"}})", 503, languageUnavailable, false},
      // Every section is checked before any is applied.
      {"good hotkeys, language without its hook",
       R"({"hotkeys": {"mute_mic": "F9"}, "transcription": {"language": "de"}})", 503, languageUnavailable, false},
      {"good hotkeys, bad warning",
       R"({"hotkeys": {"mute_mic": "F9"}, "warnings": {"idleRecordingReminderEnabled": 1}})", 400,
       errorBody("idleRecordingReminderEnabled must be a boolean"), false},
      {"good warnings, bad hotkeys",
       R"({"warnings": {"idle_recording_reminder_enabled": false}, "hotkeys": {"stop_recording": []}})", 400,
       errorBody("stop_recording must be a string"), false},
  };
  const nlohmann::json before = store.state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = send("PUT", "/api/settings", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(store.state(), before);
    EXPECT_EQ(store.updates.load(), 0);
    EXPECT_EQ(store.configUpdates.load(), 0);
  }

  Answer answer = send("PUT", "/api/settings", R"({"hotkeys": {"toggle_recording": "F9"}, "recording": {"fps": 1}})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            R"({"hotkeys":{"mute_mic":"F7","start_recording":"F9","stop_recording":"F6","toggle_overlay":"F8",)"
            R"("toggle_recording":"F9"},"ok":true})");
  answer = send("PUT", "/api/settings",
                R"({"warnings": {"idleRecordingReminderEnabled": false}, "hotkeys": {"mute_mic": "M"}})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            R"({"hotkeys":{"mute_mic":"M","start_recording":"F9","stop_recording":"F6","toggle_overlay":"F8",)"
            R"("toggle_recording":"F9"},"ok":true,"warnings":{"idle_recording_reminder_enabled":false}})");
  EXPECT_EQ(store.configUpdates.load(), 2);

  answer = send("GET", "/api/settings");
  EXPECT_EQ(
      answer.body,
      R"({"hotkeys":{"mute_mic":"M","start_recording":"F9","stop_recording":"F6","toggle_overlay":"F8",)"
      R"("toggle_recording":"F9"},"recording":{"bitrate_mbps":15,"codec":"h264","fps":60,"height":1080,)"
      R"("width":1920},"transcription":{"language":"auto"},"warnings":{"idle_recording_reminder_enabled":false}})");
}

TEST_F(SettingsRoutesTest, RejectionsPartWayKeepEarlierSections) {
  store.install(server, true);
  start();
  const std::string all = R"({"hotkeys": {"mute_mic": "M"}, "warnings": {"idle_recording_reminder_enabled": false},)"
                          R"( "transcription": {"language": "de"}})";
  struct Case {
    const char* name;
    std::optional<std::string> rejectHotkeys, rejectWarnings, rejectLanguage;
    int status;
    std::string answer;
    int updates;  // sections applied
  };
  const std::vector<Case> cases = {
      {"hotkeys refused", "locked", std::nullopt, std::nullopt, 409, R"({"error":"locked","ok":false})", 0},
      {"hotkeys refused without a text", "", std::nullopt, std::nullopt, 409,
       R"({"error":"hotkey update failed","ok":false})", 0},
      {"warnings refused", std::nullopt, "", std::nullopt, 409,
       R"({"error":"warning settings update failed","ok":false})", 1},
      {"language refused", std::nullopt, std::nullopt, "", 400,
       R"({"error":"transcription language update failed","ok":false})", 2},
      {"language refused with a text", std::nullopt, std::nullopt, "unsupported language", 400,
       R"({"error":"unsupported language","ok":false})", 2},
      {"all applied", std::nullopt, std::nullopt, std::nullopt, 200,
       R"({"hotkeys":{"mute_mic":"M","start_recording":"F5","stop_recording":"F6","toggle_overlay":"F8",)"
       R"("toggle_recording":"F5"},"ok":true,"transcription":{"language":"de"},)"
       R"("warnings":{"idle_recording_reminder_enabled":false}})",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.rejectHotkeys = c.rejectHotkeys;
    store.rejectWarnings = c.rejectWarnings;
    store.rejectLanguage = c.rejectLanguage;
    store.updates = 0;
    store.configUpdates = 0;
    const Answer answer = send("PUT", "/api/settings", all);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(store.updates.load(), c.updates);
    EXPECT_EQ(store.configUpdates.load(), c.status == 200 ? 1 : 0);
  }
  EXPECT_EQ(corvanta_test::parsed(send("GET", "/api/settings")).at("transcription"),
            (nlohmann::json{{"language", "de"}}));
}

TEST_F(SettingsRoutesTest, HotkeysRoute) {
  store.install(server, false);
  start();
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> reject;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"wrapped patch is not a patch", R"({"hotkeys": {"mute_mic": "F9"}})", std::nullopt, 400,
       errorBody("no hotkey fields provided")},
      {"empty body", "", std::nullopt, 400, errorBody("no hotkey fields provided")},
      {"null body", "null", std::nullopt, 400, errorBody("no hotkey fields provided")},
      {"not JSON", "{", std::nullopt, 400, errorBody("invalid json")},
      {"bad member", R"({"start_recording": false})", std::nullopt, 400, errorBody("start_recording must be a string")},
      {"refused", R"({"mute_mic": "F9"})", "", 409, R"({"error":"hotkey update failed","ok":false})"},
      {"accepted", R"({"mute_mic": "F9", "start_recording": "F1"})", std::nullopt, 200,
       R"({"hotkeys":{"mute_mic":"F9","start_recording":"F1","stop_recording":"F6","toggle_overlay":"F8",)"
       R"("toggle_recording":"F1"},"ok":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.rejectHotkeys = c.reject;
    const Answer answer = send("PUT", "/api/hotkeys", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
  EXPECT_EQ(
      send("GET", "/api/hotkeys").body,
      R"({"mute_mic":"F9","start_recording":"F1","stop_recording":"F6","toggle_overlay":"F8","toggle_recording":"F1"})");
  EXPECT_EQ(store.configUpdates.load(), 1);
}

TEST_F(SettingsRoutesTest, WithoutUpdateHookHotkeyPutRefusesBeforeReadingTheBody) {
  start();
  const Answer answer = send("PUT", "/api/hotkeys", "{not json");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, errorBody("hotkey settings update not available"));
  EXPECT_EQ(send("GET", "/api/hotkeys").body, kDefaultHotkeys);
}

// Two clients patch different hotkeys at the same moment. The provider is
// slow, so without one lock around each read-modify-write both would start
// from the same old value and the later write would undo the earlier.
TEST_F(SettingsRoutesTest, ConcurrentPatchesOfDifferentMembersBothSurvive) {
  store.readDelay = std::chrono::milliseconds(30);
  store.install(server, false);
  start();
  const auto headers = corvanta_test::prepareCredentials(corvanta_test::Credentials::SignedIn);
  constexpr int kRounds = 5;
  auto client = [&](const std::string& path, const std::string& member, const std::string& prefix) {
    httplib::Client http("127.0.0.1", server.boundPort());
    for (int i = 0; i < kRounds; ++i) {
      const nlohmann::json patch{{member, prefix + std::to_string(i)}};
      const std::string body = path == "/api/hotkeys" ? patch.dump() : nlohmann::json{{"hotkeys", patch}}.dump();
      const auto result = http.Put(path, headers, body, "application/json");
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 200) << result->body;
    }
  };
  std::thread a(client, "/api/settings", "mute_mic", "M");
  std::thread b(client, "/api/hotkeys", "toggle_overlay", "O");
  std::thread c(client, "/api/settings", "stop_recording", "S");
  a.join();
  b.join();
  c.join();
  const std::string last = std::to_string(kRounds - 1);
  EXPECT_EQ(store.state().at("hotkeys"), (nlohmann::json{{"mute_mic", "M" + last},
                                                         {"start_recording", "F5"},
                                                         {"stop_recording", "S" + last},
                                                         {"toggle_overlay", "O" + last},
                                                         {"toggle_recording", "F5"}}));
  EXPECT_EQ(store.updates.load(), 3 * kRounds);
}

TEST_F(SettingsRoutesTest, DocumentationPageNamesEveryRoute) {
  start();
  const Answer answer = send("GET", "/api/docs");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "text/html");
  EXPECT_NE(answer.body.find("<title>Corvanta API Documentation</title>"), std::string::npos);
  // The address it gives, in the text and in every example, is where it answered.
  const std::string here = "http://127.0.0.1:" + std::to_string(server.boundPort());
  EXPECT_NE(answer.body.find("<code>" + here + "</code>"), std::string::npos);
  size_t examples = 0;
  for (size_t at = answer.body.find("http://"); at != std::string::npos; at = answer.body.find("http://", at + 1)) {
    EXPECT_EQ(answer.body.compare(at, here.size(), here), 0) << answer.body.substr(at, 40);
    ++examples;
  }
  EXPECT_EQ(examples, 5u);
  for (const auto& route : corvanta::service::routeTable()) {
    // A captured segment is shown as a {placeholder}.
    const std::string pattern = route.pattern;
    const auto group = pattern.find('(');
    const std::string shown = std::string(route.method) + " " +
                              (group == std::string::npos ? pattern + "</code>" : pattern.substr(0, group) + "{");
    EXPECT_NE(answer.body.find("<code>" + shown), std::string::npos) << shown;
  }
  EXPECT_EQ(send("GET", "/api/docs", "", corvanta_test::Credentials::Secret).status, 401);
}

}  // namespace
