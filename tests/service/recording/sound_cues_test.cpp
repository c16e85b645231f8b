#include "service/recording/sound_cues.h"

#include <gtest/gtest.h>

namespace {

using corvanta::service::CueEvent;
using corvanta::service::SoundCues;

TEST(SoundCues, WireNamesBothWays) {
    struct Case {
        const char* text;
        std::optional<CueEvent> event;
    } cases[] = {
        {"game_detected", CueEvent::GameDetected},
        {"record_start", CueEvent::RecordStart},
        {"record_pause", CueEvent::RecordPause},
        {"record_resume", CueEvent::RecordResume},
        {"record_stop", CueEvent::RecordStop},
        {"notification_error", CueEvent::NotificationError},
        {"idle_recording_warning", CueEvent::IdleRecordingWarning},
        {"Record_Stop", std::nullopt},
        {"record_stop ", std::nullopt},
        {"record_sto", std::nullopt},
        {"", std::nullopt},
        {"unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SoundCues::eventFromWire(c.text), c.event);
        if (c.event) {
            EXPECT_EQ(SoundCues::wireEvent(*c.event), c.text);
        }
    }
    EXPECT_EQ(SoundCues::wireEvent(static_cast<CueEvent>(7)), "unknown");
    EXPECT_EQ(SoundCues::wireEvent(static_cast<CueEvent>(-1)), "unknown");
}

TEST(SoundCues, SnapshotAndSettingsOnASilentPlatform) {
    SoundCues& cues = SoundCues::instance();
    EXPECT_EQ(&cues, SoundCues::sharedInstance().get());
    EXPECT_TRUE(cues.enabled());
    const std::string events =
        R"("events":{"game_detected":{"resolved_path":"","sound_key":"none"},)"
        R"("idle_recording_warning":{"resolved_path":"","sound_key":"none"},)"
        R"("notification_error":{"resolved_path":"","sound_key":"none"},)"
        R"("record_pause":{"resolved_path":"","sound_key":"none"},)"
        R"("record_resume":{"resolved_path":"","sound_key":"none"},)"
        R"("record_start":{"resolved_path":"","sound_key":"none"},)"
        R"("record_stop":{"resolved_path":"","sound_key":"none"}})";
    EXPECT_EQ(cues.snapshot().dump(), R"({"available_sounds":["none"],"enabled":true,)" + events + "}");

    EXPECT_TRUE(cues.setPreference(CueEvent::RecordStart, "chime"));
    EXPECT_EQ(cues.currentSound(CueEvent::RecordStart), "none");
    EXPECT_TRUE(cues.setEnabled(false));
    EXPECT_FALSE(cues.enabled());
    EXPECT_EQ(cues.snapshot().dump(), R"({"available_sounds":["none"],"enabled":false,)" + events + "}");
    EXPECT_TRUE(cues.setEnabled(true));

    EXPECT_FALSE(cues.previewOneShot("none"));
    EXPECT_FALSE(cues.previewOneShot("chime"));
    EXPECT_EQ(cues.resolvedPath(CueEvent::RecordStop), "");
    EXPECT_EQ(cues.availableSounds(), std::vector<std::string>{"none"});
    EXPECT_EQ(cues.defaultSound(CueEvent::GameDetected), "none");
    for (const auto& r : {cues.playWithResult(CueEvent::RecordStop),
                          cues.playForNotification(corvanta::service::NotificationId{}),
                          cues.playForNotification(corvanta::service::GameNotification{}),
                          cues.playForNotification(corvanta::service::GameNotificationType{})}) {
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(r.played);
        EXPECT_EQ(r.message, "sound cues not supported on Linux yet");
        EXPECT_EQ(r.sound_key, "none");
    }
}

}  // namespace
