#include "service/recording/recorder_error.h"

#include <gtest/gtest.h>

#include <set>

#include "support/test_env.h"
#include "util/logger.h"

namespace {

using namespace corvanta::service;
using recorder_error_detail::kCatalog;

// The log goes to a directory of this test process, so counting its lines
// is not disturbed by other tests running at the same time.
std::string logText() {
    static corvanta_test::TempDir dir;
    util::LocalLogOptions options;
    options.log_directory = dir.str();
    auto& logger = util::Logger::getInstance(options);
    return corvanta_test::readFile(logger.getLogFilePath());
}

size_t countCreated(const std::string& wire) {
    const std::string text = logText();
    size_t count = 0;
    size_t pos = 0;
    while ((pos = text.find("recorder_error.created", pos)) != std::string::npos) {
        size_t eol = text.find('\n', pos);
        if (text.substr(pos, eol - pos).find("\"" + wire + "\"") != std::string::npos) ++count;
        pos = eol;
    }
    return count;
}

TEST(RecorderErrorCatalog, RowsAreIndexedAndClassified) {
    ASSERT_EQ(kCatalog.size(), 44u);
    const std::set<int> warnings = {16, 17, 36, 37, 38, 39, 41, 42};
    std::set<std::string_view> wires;
    for (size_t i = 0; i < kCatalog.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& e = kCatalog[i];
        EXPECT_EQ(static_cast<size_t>(e.code), i);
        EXPECT_EQ(&recorder_error_detail::entry_for(e.code), &e);
        EXPECT_EQ(e.mode == UiMode::Warning, warnings.count(static_cast<int>(i)) == 1);
        EXPECT_EQ(e.dismissible, i != 18);
        EXPECT_TRUE(wires.insert(e.wire_code).second) << e.wire_code;
        EXPECT_FALSE(e.title.empty());
        EXPECT_FALSE(e.message.empty());
    }
}

TEST(RecorderErrorCatalog, SampleRowsReadAsWritten) {
    struct Row {
        ErrorCode code;
        const char* wire;
        const char* title;
        const char* message;
    } rows[] = {
        {ErrorCode::ENCODER_INIT_FAILED, "ENCODER_INIT_FAILED", "Couldn't start the recorder", nullptr},
        {ErrorCode::ALREADY_RECORDING, "ALREADY_RECORDING", "Already recording",
         "Stop the current recording before starting a new one."},
        {ErrorCode::NO_GAME_DETECTED, "NO_GAME_DETECTED", "No game detected",
         "Bring your game window to the front and try again. Corvanta records the game that's currently in focus."},
        {ErrorCode::WINDOW_NOT_16_9, "WINDOW_NOT_16_9", "Unsupported resolution",
         "Corvanta currently only records standard widescreen (16:9) resolutions. Change your game's resolution "
         "to something like 1920\u00d71080 or 2560\u00d71440 and try again."},
        {ErrorCode::SETTINGS_POLICY_VIOLATION, "SETTINGS_POLICY_VIOLATION", "Game settings not ready",
         "Your game's graphics settings don't match what Corvanta needs to record. Use the \"Apply Corvanta "
         "settings\" button and try again."},
        {ErrorCode::MIC_NOT_ENABLED, "MIC_NOT_ENABLED", "Microphone needed",
         "Enable the microphone to start your recording"},
        {ErrorCode::ASPECT_CHANGED_MIDSESSION, "ASPECT_CHANGED_MIDSESSION",
         "Recording stopped \u2014 resolution changed", nullptr},
        {ErrorCode::OS_VERSION_UNSUPPORTED, "OS_VERSION_UNSUPPORTED", "This system is too old",
         "Corvanta needs Debian 12 or a Linux system as recent, with an X display and a PulseAudio or PipeWire "
         "audio server. Update your system, then start Corvanta again."},
        {ErrorCode::WGC_NOT_SUPPORTED, "WGC_NOT_SUPPORTED", "Can't capture the X display", nullptr},
        {ErrorCode::DISK_INSUFFICIENT_SPACE, "DISK_INSUFFICIENT_SPACE", "Not enough disk space",
         "Corvanta needs at least 10 GB free on the recordings drive to start a recording. Free up some space, or "
         "change your recordings folder to a drive that has more room."},
        {ErrorCode::WINDOW_NOT_VISIBLE, "WINDOW_NOT_VISIBLE", "Game window isn't on screen", nullptr},
        {ErrorCode::LOBBY_CONTEXT_CHANGED, "LOBBY_CONTEXT_CHANGED", "Recording finished \u2014 party changed",
         nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.wire);
        const auto& e = recorder_error_detail::entry_for(r.code);
        EXPECT_EQ(wire_code(r.code), r.wire);
        EXPECT_EQ(e.title, r.title);
        if (r.message) {
            EXPECT_EQ(e.message, r.message);
        }
    }
    EXPECT_EQ(wire_mode(UiMode::Warning), "warning");
    EXPECT_EQ(wire_mode(UiMode::BlockingModal), "blocking_modal");
    EXPECT_EQ(wire_mode(static_cast<UiMode>(7)), "blocking_modal");
}

TEST(RecorderErrorMake, DetailReasonAndTechnicalDetails) {
    struct Case {
        const char* label;
        std::string detail;
        std::map<std::string, std::string> extras;
        std::string reason;
        std::map<std::string, std::string> want_extras;
    } cases[] = {
        {"no detail", "", {}, "NO_GAME_DETECTED", {}},
        {"detail", "window 42 gone", {}, "NO_GAME_DETECTED: window 42 gone",
         {{"technical_details", "window 42 gone"}}},
        {"caller value replaced", "real", {{"technical_details", "mine"}, {"k", "v"}}, "NO_GAME_DETECTED: real",
         {{"technical_details", "real"}, {"k", "v"}}},
        {"caller value kept without detail", "", {{"technical_details", "mine"}}, "NO_GAME_DETECTED",
         {{"technical_details", "mine"}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        ErrorContext ctx;
        ctx.detail = c.detail;
        ctx.extras = c.extras;
        ctx.actions = {{"open", "Open", "x"}, {"retry", "Retry", ""}};
        RecorderError e = make_error(ErrorCode::NO_GAME_DETECTED, std::move(ctx));
        EXPECT_EQ(e.code, ErrorCode::NO_GAME_DETECTED);
        EXPECT_EQ(e.reason, c.reason);
        EXPECT_EQ(e.ui_error.extras, c.want_extras);
        EXPECT_EQ(e.ui_error.code, "NO_GAME_DETECTED");
        EXPECT_EQ(e.ui_error.title, "No game detected");
        EXPECT_EQ(e.ui_error.mode, UiMode::BlockingModal);
        ASSERT_EQ(e.ui_error.actions.size(), 2u);
        EXPECT_EQ(e.ui_error.actions[1].type, "retry");
    }
}

TEST(RecorderErrorMake, DriverHintChangesOnlyTheEncoderInitTexts) {
    struct Case {
        ErrorCode code;
        const char* hint;
        bool driver_text;
    } cases[] = {
        {ErrorCode::ENCODER_INIT_FAILED, "update_driver", true},
        {ErrorCode::ENCODER_INIT_FAILED, "update_driver ", false},
        {ErrorCode::ENCODER_INIT_FAILED, "Update_Driver", false},
        {ErrorCode::ENCODER_INIT_FAILED, "", false},
        {ErrorCode::ENCODER_UNAVAILABLE, "update_driver", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(wire_code(c.code)) + "/" + c.hint);
        ErrorContext ctx;
        ctx.extras["action_hint"] = c.hint;
        RecorderError e = make_error(c.code, std::move(ctx));
        const auto& row = recorder_error_detail::entry_for(c.code);
        if (c.driver_text) {
            EXPECT_EQ(e.ui_error.title, "Recording needs a newer driver");
            EXPECT_EQ(e.ui_error.message,
                      "A driver that Corvanta's video encoder relies on is too old, so recording can't start. "
                      "Update your system's drivers and try again \u2014 closing other apps won't help with this "
                      "one.");
        } else {
            EXPECT_EQ(e.ui_error.title, row.title);
            EXPECT_EQ(e.ui_error.message, row.message);
        }
        EXPECT_EQ(e.ui_error.code, row.wire_code);
        EXPECT_EQ(e.ui_error.mode, UiMode::BlockingModal);
        EXPECT_TRUE(e.ui_error.dismissible);
        EXPECT_EQ(e.ui_error.extras.at("action_hint"), c.hint);
    }
}

TEST(RecorderErrorMake, WarningsAreLoggedOncePerProcessBlockingErrorsEveryTime) {
    const size_t warn_before = countCreated("AUDIO_UNAVAILABLE");
    const size_t block_before = countCreated("ALREADY_RECORDING");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(make_error(ErrorCode::AUDIO_UNAVAILABLE, {}).ui_error.mode, UiMode::Warning);
        make_error(ErrorCode::ALREADY_RECORDING, {});
    }
    EXPECT_EQ(countCreated("AUDIO_UNAVAILABLE") - warn_before, 1u);
    EXPECT_EQ(countCreated("ALREADY_RECORDING") - block_before, 2u);

    // A warning is logged at WARN, a blocking error at ERROR, each with its mode.
    const std::string text = logText();
    auto lastLine = [&](const std::string& wire) {
        const size_t at = text.rfind("\"code\":\"" + wire + "\"");
        if (at == std::string::npos) return std::string();
        const size_t start = text.rfind('\n', at) + 1;
        return text.substr(start, text.find('\n', at) - start);
    };
    const std::string warning = lastLine("AUDIO_UNAVAILABLE"), blocking = lastLine("ALREADY_RECORDING");
    EXPECT_NE(warning.find("[WARN]"), std::string::npos) << warning;
    EXPECT_NE(warning.find("\"mode\":\"warning\""), std::string::npos) << warning;
    EXPECT_NE(blocking.find("[ERROR]"), std::string::npos) << blocking;
    EXPECT_NE(blocking.find("\"mode\":\"blocking_modal\""), std::string::npos) << blocking;
}

TEST(RecorderErrorJson, DirectiveAndErrorForms) {
    UiErrorDirective bare;
    bare.title = "T";
    bare.message = "M";
    bare.code = "SCREEN_RECORDING_DENIED";
    EXPECT_EQ(to_json(bare).dump(),
              R"({"code":"SCREEN_RECORDING_DENIED","dismissible":true,"message":"M","mode":"blocking_modal","title":"T"})");

    UiErrorDirective full = bare;
    full.mode = UiMode::Warning;
    full.dismissible = false;
    full.actions = {{"open_settings", "Open", "privacy"}};
    full.extras = {{"b", "2"}, {"a", "1"}};
    EXPECT_EQ(to_json(full).dump(),
              R"({"actions":[{"label":"Open","payload":"privacy","type":"open_settings"}],"code":"SCREEN_RECORDING_DENIED",)"
              R"("dismissible":false,"extras":{"a":"1","b":"2"},"message":"M","mode":"warning","title":"T"})");

    auto mic = to_json(make_error(ErrorCode::MIC_NOT_ENABLED, {}).ui_error);
    EXPECT_EQ(mic["dismissible"], false);
    EXPECT_EQ(mic["mode"], "blocking_modal");
    EXPECT_EQ(to_json(make_error(ErrorCode::LOW_VRAM, {}).ui_error)["mode"], "warning");

    auto err = to_json(make_error(ErrorCode::ALREADY_RECORDING, {}));
    EXPECT_EQ(err.size(), 2u);
    EXPECT_EQ(err["reason"], "ALREADY_RECORDING");
    EXPECT_EQ(err["ui_error"]["title"], "Already recording");
    EXPECT_EQ(err["ui_error"].size(), 5u);
}

TEST(RecorderErrorJson, JoinDirectiveCodes) {
    UiErrorDirective a, b, empty;
    a.code = "SCREEN_RECORDING_DENIED";
    b.code = "DISK_INSUFFICIENT_SPACE";
    EXPECT_EQ(joinDirectiveCodes({a, b}), "SCREEN_RECORDING_DENIED,DISK_INSUFFICIENT_SPACE");
    EXPECT_EQ(joinDirectiveCodes({}), "");
    EXPECT_EQ(joinDirectiveCodes({empty, a}), ",SCREEN_RECORDING_DENIED");
}

}  // namespace
