// The settings hooks: microphone configuration patches, push-to-talk with
// its stored settings, and the device list's JSON.

#include "service/host/settings_hooks.h"

#include <gtest/gtest.h>

#include "service/recording/ptt_monitor.h"
#include "service/recording/recording_test_support.h"
#include "service/store/sqlite_state.h"
#include "support/test_env.h"

namespace corvanta::service {
namespace {

using namespace http_service_detail;
using nlohmann::json;

TEST(SettingsHooks, MicConfigPatchTable) {
    struct Case {
        const char* label;
        json body;
        json expected;  // the configuration afterwards
    };
    const json defaults = {{"deviceId", ""}, {"enabled", false}, {"muted", false}, {"aacBitrateBps", 128000}};
    const Case cases[] = {
        {"all members", {{"deviceId", "alsa_input.usb"}, {"enabled", true}, {"muted", true}, {"aacBitrateBps", 96000}},
         {{"deviceId", "alsa_input.usb"}, {"enabled", true}, {"muted", true}, {"aacBitrateBps", 96000}}},
        {"string for a flag", {{"enabled", "true"}}, defaults},
        {"fractional bit rate", {{"aacBitrateBps", 96000.5}}, defaults},
        {"bit rate with a decimal point", json::parse(R"({"aacBitrateBps": 64000.0})"), defaults},
        {"no range check below", {{"aacBitrateBps", -5}},
         {{"deviceId", ""}, {"enabled", false}, {"muted", false}, {"aacBitrateBps", -5}}},
        {"saturated above", {{"aacBitrateBps", 5000000000ull}},
         {{"deviceId", ""}, {"enabled", false}, {"muted", false}, {"aacBitrateBps", 2147483647}}},
        {"saturated below", {{"aacBitrateBps", -5000000000ll}},
         {{"deviceId", ""}, {"enabled", false}, {"muted", false}, {"aacBitrateBps", -2147483648ll}}},
        {"not an object", json::array({1, 2}), defaults},
        {"unknown members ignored", {{"gain", 3}, {"muted", true}},
         {{"deviceId", ""}, {"enabled", false}, {"muted", true}, {"aacBitrateBps", 128000}}},
    };
    for (const auto& c : cases) {
        SharedSettings settings;
        const auto result = applyMicConfig(settings, c.body);
        EXPECT_TRUE(result.ok) << c.label;
        EXPECT_EQ(result.status, 200) << c.label;
        EXPECT_EQ(result.reason, "") << c.label;
        EXPECT_EQ(micConfigJson(settings), c.expected) << c.label;
    }
}

// Turning the microphone on when none can be recorded is refused as it is
// (nothing changes); every other change goes through.
TEST(SettingsHooks, MicConfigRefusesAMicrophoneThatCannotBeRecorded) {
    const MicUnavailable noServer{"AUDIO_UNAVAILABLE", "No audio server answers"};
    const json defaults = {{"deviceId", ""}, {"enabled", false}, {"muted", false}, {"aacBitrateBps", 128000}};
    struct Case {
        const char* label;
        std::optional<MicUnavailable> probe;
        json body;
        bool ok;
        json expected;
    };
    const Case cases[] = {
        {"on, no audio server", noServer, {{"enabled", true}, {"muted", true}}, false, defaults},
        {"on, no input source", MicUnavailable{"MIC_UNAVAILABLE", "no input"}, {{"enabled", true}}, false, defaults},
        {"off, no audio server", noServer, {{"enabled", false}, {"muted", true}}, true,
         {{"deviceId", ""}, {"enabled", false}, {"muted", true}, {"aacBitrateBps", 128000}}},
        {"other members, no audio server", noServer, {{"aacBitrateBps", 96000}}, true,
         {{"deviceId", ""}, {"enabled", false}, {"muted", false}, {"aacBitrateBps", 96000}}},
        {"on, with a microphone", std::nullopt, {{"enabled", true}}, true,
         {{"deviceId", ""}, {"enabled", true}, {"muted", false}, {"aacBitrateBps", 128000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SharedSettings settings;
        int asked = 0;
        const auto result = applyMicConfig(settings, c.body, [&] {
            ++asked;
            return c.probe;
        });
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.status, c.ok ? 200 : 409);
        EXPECT_EQ(result.reason, c.ok ? "" : c.probe->reason);
        EXPECT_EQ(result.message, c.ok ? "" : c.probe->message);
        EXPECT_EQ(micConfigJson(settings), c.expected);
        EXPECT_EQ(asked, c.body.contains("enabled") && c.body["enabled"] == true ? 1 : 0);
    }
}

class PttHooks : public ::testing::Test {
protected:
    void SetUp() override {
        recording_test::LogWatch::text();
        std::string err;
        ASSERT_TRUE(state.initialize(dir / "upload_state.db", err)) << err;
    }
    corvanta_test::TempDir dir;
    corvanta::SQLiteState state;
    PttMonitor ptt{PttMonitor::Hooks{}};
};

TEST_F(PttHooks, RequestStoredEffectiveAnswered) {
    struct Case {
        const char* label;
        json body;
        json answer;
        const char* storedEnabled;
        const char* storedKey;
    };
    const Case cases[] = {
        {"key without enabled turns it off", {{"key", "F5"}}, {{"enabled", false}, {"key", "F5"}}, "false", "F5"},
        {"enabled with a valid key", {{"enabled", true}, {"key", "F5"}}, {{"enabled", true}, {"key", "F5"}}, "true",
         "F5"},
        {"invalid key stays off but is stored", {{"enabled", true}, {"key", "NotAKey"}},
         {{"enabled", false}, {"key", ""}}, "true", "NotAKey"},
        {"enabled as a string", {{"enabled", "true"}, {"key", "F6"}}, {{"enabled", false}, {"key", "F6"}}, "false",
         "F6"},
        {"empty body", json(), {{"enabled", false}, {"key", ""}}, "false", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(applyPttConfig(ptt, &state, c.body), c.answer);
        EXPECT_EQ(pttConfigJson(ptt), c.answer);
        EXPECT_EQ(state.getSetting("ptt.enabled").value_or("?"), c.storedEnabled);
        EXPECT_EQ(state.getSetting("ptt.key").value_or("?"), c.storedKey);
    }
}

TEST_F(PttHooks, ClosedStoreWritesNothing) {
    state.shutdown();
    recording_test::LogWatch log;
    EXPECT_EQ(applyPttConfig(ptt, &state, {{"enabled", true}, {"key", "F5"}}), json({{"enabled", true}, {"key", "F5"}}));
    EXPECT_EQ(applyPttConfig(ptt, nullptr, {{"enabled", true}, {"key", "F7"}}), json({{"enabled", true}, {"key", "F7"}}));
    EXPECT_FALSE(log.has("ptt.config_persist_failed"));
}

// What the next start-up makes of what a run stored.
TEST_F(PttHooks, StoredSettingsAtStartUp) {
    struct Case {
        const char* enabled;  // nullptr: never stored
        const char* key;
        bool expectEnabled;
        std::string expectKey;
    };
    const Case cases[] = {
        {"true", "F5", true, "F5"},
        {"TRUE", "F5", false, "F5"},
        {"1", "F5", false, "F5"},
        {"true ", "F5", false, "F5"},
        {"true", nullptr, true, ""},
        {nullptr, nullptr, false, ""},
    };
    for (const auto& c : cases) {
        corvanta_test::TempDir fresh;
        corvanta::SQLiteState stored;
        std::string err;
        ASSERT_TRUE(stored.initialize(fresh / "upload_state.db", err)) << err;
        if (c.enabled) stored.setSetting("ptt.enabled", c.enabled);
        if (c.key) stored.setSetting("ptt.key", c.key);
        const StoredPttConfig config = storedPttConfig(&stored);
        EXPECT_EQ(config.enabled, c.expectEnabled) << (c.enabled ? c.enabled : "(none)");
        EXPECT_EQ(config.key, c.expectKey) << (c.enabled ? c.enabled : "(none)");
    }
    state.shutdown();
    EXPECT_FALSE(storedPttConfig(&state).enabled);
    EXPECT_FALSE(storedPttConfig(nullptr).enabled);

    // What was stored with an invalid key starts disabled again.
    std::string err;
    ASSERT_TRUE(state.initialize(dir / "upload_state.db", err)) << err;
    applyPttConfig(ptt, &state, {{"enabled", true}, {"key", "NotAKey"}});
    PttMonitor next{PttMonitor::Hooks{}};
    const StoredPttConfig config = storedPttConfig(&state);
    next.setConfig(config.enabled, config.key);
    EXPECT_EQ(pttConfigJson(next), json({{"enabled", false}, {"key", ""}}));
}

TEST(SettingsHooks, AudioDevicesJson) {
    EXPECT_EQ(audioDevicesJson({}), json::parse(R"({"devices":[]})"));
    platform::AudioInputDevice a;
    a.id = "alsa_input.pci";
    a.description = "Built-in Microphone";
    a.is_default = true;
    a.sample_rate = 44100;
    a.channels = 2;
    platform::AudioInputDevice b;
    b.id = "mic2";
    b.sample_rate = 16000;
    b.channels = 1;
    EXPECT_EQ(audioDevicesJson({a, b}).dump(),
              R"({"devices":[{"channels":2,"id":"alsa_input.pci","isDefault":true,"name":"Built-in Microphone",)"
              R"("sampleRate":44100},{"channels":1,"id":"mic2","isDefault":false,"name":"","sampleRate":16000}]})");
}

}  // namespace
}  // namespace corvanta::service
