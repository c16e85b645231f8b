// The environment report: which findings block a recording and which only
// warn, the texts they carry, and the folder whose free space is measured.

#include "service/host/env_report.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.h"

namespace corvanta::service {
namespace {

using namespace http_service_detail;
namespace fs = std::filesystem;

struct Stand {
    bool screen = true;
    bool input = true;
    uint64_t space = kMinimumFreeBytes;
    bool spaceFails = false;
    bool encoder = true;
    int prompts = 0;
    std::vector<fs::path> measured;

    EnvProbes probes() {
        EnvProbes p;
        p.screenRecordingGranted = [this] { return screen; };
        p.inputMonitoringGranted = [this] { return input; };
        p.requestScreenRecording = [this] { ++prompts; };
        p.availableSpace = [this](const fs::path& path, uint64_t& available, std::string& err) {
            measured.push_back(path);
            if (spaceFails) {
                err = "gone";
                return false;
            }
            available = space;
            return true;
        };
        p.encoderAvailable = [this] { return encoder; };
        return p;
    }
};

std::vector<std::string> codes(const std::vector<UiErrorDirective>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.code);
    return out;
}

TEST(EnvReport, FindingsTable) {
    using V = std::vector<std::string>;
    struct Case {
        const char* label;
        bool screen, input;
        uint64_t space;
        bool spaceFails;
        const char* dev;
        V blockers, warnings;
    };
    const uint64_t tenGiB = 10'737'418'240ull;
    const Case cases[] = {
        {"all well", true, true, tenGiB, false, nullptr, {}, {}},
        {"one byte short", true, true, tenGiB - 1, false, nullptr, {"DISK_INSUFFICIENT_SPACE"}, {}},
        {"space query fails", true, true, 0, true, nullptr, {}, {}},
        {"screen denied", false, true, tenGiB, false, nullptr, {"SCREEN_RECORDING_DENIED"}, {}},
        {"screen denied, dev", false, true, tenGiB, false, "1", {}, {"SCREEN_RECORDING_DENIED"}},
        {"screen denied, dev=10", false, true, tenGiB, false, "10", {}, {"SCREEN_RECORDING_DENIED"}},
        {"screen denied, dev=true is not dev", false, true, tenGiB, false, "true", {"SCREEN_RECORDING_DENIED"}, {}},
        {"screen denied, dev=0 is not dev", false, true, tenGiB, false, "0", {"SCREEN_RECORDING_DENIED"}, {}},
        {"input denied", true, false, tenGiB, false, nullptr, {}, {"ACCESSIBILITY_DENIED"}},
        {"input denied, dev", true, false, tenGiB, false, "1", {}, {"ACCESSIBILITY_DENIED"}},
        {"everything wrong", false, false, 0, false, nullptr, {"SCREEN_RECORDING_DENIED", "DISK_INSUFFICIENT_SPACE"},
         {"ACCESSIBILITY_DENIED"}},
        {"everything wrong, dev", false, false, 0, false, "1", {"DISK_INSUFFICIENT_SPACE"},
         {"SCREEN_RECORDING_DENIED", "ACCESSIBILITY_DENIED"}},
    };
    corvanta_test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        corvanta_test::ScopedEnv dev("CORVANTA_DEV", c.dev);
        Stand stand;
        stand.screen = c.screen;
        stand.input = c.input;
        stand.space = c.space;
        stand.spaceFails = c.spaceFails;
        const EnvReport report = build_env_report(dir.str(), stand.probes());
        EXPECT_EQ(codes(report.blockers), c.blockers);
        EXPECT_EQ(codes(report.warnings), c.warnings);
        ASSERT_TRUE(report.encoder_confirmed.has_value());
        EXPECT_TRUE(*report.encoder_confirmed);
        for (const auto& d : report.blockers) {
            EXPECT_EQ(d.mode, UiMode::BlockingModal) << d.code;
            EXPECT_FALSE(d.dismissible) << d.code;
        }
        for (const auto& d : report.warnings) {
            EXPECT_EQ(d.mode, UiMode::Warning) << d.code;
            EXPECT_TRUE(d.dismissible) << d.code;
        }
        for (const auto& d : report.blockers) EXPECT_TRUE(d.actions.empty() && d.extras.empty());
    }
}

TEST(EnvReport, TextsAndTheDevelopmentNote) {
    Stand stand;
    stand.screen = false;
    stand.input = false;
    stand.space = 0;
    corvanta_test::TempDir dir;
    EnvReport plain;
    {
        corvanta_test::ScopedEnv dev("CORVANTA_DEV", nullptr);
        plain = build_env_report(dir.str(), stand.probes());
    }
    ASSERT_EQ(plain.blockers.size(), 2u);
    ASSERT_EQ(plain.warnings.size(), 1u);
    const UiErrorDirective& screen = plain.blockers[0];
    const UiErrorDirective& disk = plain.blockers[1];
    const UiErrorDirective& input = plain.warnings[0];
    EXPECT_EQ(screen.title, "Corvanta cannot read the X display");
    EXPECT_EQ(screen.message.rfind("Corvanta reads the X display to capture gameplay", 0), 0u) << screen.message;
    EXPECT_NE(screen.message.find("DISPLAY names its X display"), std::string::npos) << screen.message;
    EXPECT_EQ(input.title, "Input recording disabled");
    EXPECT_NE(input.message.find("RECORD extension of the X display"), std::string::npos) << input.message;
    EXPECT_NE(input.message.find("only the input track is skipped"), std::string::npos) << input.message;
    EXPECT_EQ(disk.title, "Not enough free disk space");
    EXPECT_EQ(disk.message,
              "Corvanta needs at least 10 GB free on the recordings drive. Free up space or change the recordings "
              "folder.");

    corvanta_test::ScopedEnv dev("CORVANTA_DEV", "1");
    const EnvReport devReport = build_env_report(dir.str(), stand.probes());
    ASSERT_EQ(devReport.warnings.size(), 2u);
    EXPECT_EQ(devReport.warnings[0].message, screen.message + dev_permission_note(kDisplayFacility));
    EXPECT_EQ(devReport.warnings[1].message, input.message + dev_permission_note(kInputFacility));
    ASSERT_EQ(devReport.blockers.size(), 1u);
    EXPECT_EQ(devReport.blockers[0].message, disk.message);
    EXPECT_EQ(dev_permission_note("X").rfind("\n\nDEV BUILD: ", 0), 0u);
    EXPECT_NE(dev_permission_note(kDisplayFacility).find("it reaches the X display as that terminal does"),
              std::string::npos);
}

// The prompt for screen access is asked for once per process, whoever asks.
TEST(EnvReport, ScreenPromptIsRequestedOnce) {
    Stand stand;
    corvanta_test::TempDir dir;
    build_env_report(dir.str(), stand.probes());
    EXPECT_EQ(stand.prompts, 0);  // granted: no prompt
    stand.screen = false;
    const EnvReport first = build_env_report(dir.str(), stand.probes());
    const EnvReport second = build_env_report(dir.str(), stand.probes());
    EXPECT_EQ(stand.prompts, 1);
    EXPECT_EQ(codes(first.blockers), codes(second.blockers));
}

TEST(EnvReport, MeasuresTheNearestExistingFolder) {
    corvanta_test::TempDir dir;
    fs::create_directories(dir / "a");
    struct Case {
        std::string recordingsDir;
        fs::path measured;
    };
    const Case cases[] = {
        {(dir / "a").string(), dir / "a"},
        {(dir / "a" / "b" / "c").string(), dir / "a"},
        {(dir / "a" / "b" / "c/").string(), dir / "a"},
        {"", "/"},
        {"relative/not/there", "/"},
        {"/", "/"},
    };
    for (const auto& c : cases) {
        Stand stand;
        build_env_report(c.recordingsDir, stand.probes());
        ASSERT_EQ(stand.measured.size(), 1u);
        EXPECT_EQ(stand.measured[0], c.measured) << c.recordingsDir;
        EXPECT_EQ(measuredFolder(c.recordingsDir), c.measured) << c.recordingsDir;
    }
}

// The real probes on this machine: the software encoder opens, and the free
// space of a real folder is a real number.
TEST(EnvReport, SystemProbes) {
    EXPECT_TRUE(h264_encoder_available());
    EXPECT_TRUE(h264_encoder_available());  // cached
    const EnvProbes probes = systemEnvProbes();
    corvanta_test::TempDir dir;
    uint64_t available = 0;
    std::string err;
    EXPECT_TRUE(probes.availableSpace(dir.path(), available, err)) << err;
    EXPECT_GT(available, 0u);
    EXPECT_FALSE(probes.availableSpace(dir / "missing", available, err));
    EXPECT_NE(err.find("missing"), std::string::npos);

    // Without a display neither permission counts as granted.
    corvanta_test::ScopedEnv noDisplay("DISPLAY", nullptr);
    EXPECT_FALSE(probes.screenRecordingGranted());
    EXPECT_FALSE(probes.inputMonitoringGranted());
}

}  // namespace
}  // namespace corvanta::service

namespace corvanta::service {
namespace {

// The recordings' own storage: a folder that cannot take files, or a state
// store that did not open, blocks the report; nothing is written to ask.
TEST(EnvReport, StorageThatCannotKeepRecordingsBlocks) {
    corvanta_test::TempDir home;
    const fs::path file = home.path() / "a-file";
    corvanta_test::writeFile(file, "x");
    struct Case {
        const char* label;
        std::string folder;
        bool storeOpen;
        std::vector<std::string> blockers;
        const char* names;  // what the first blocker's message names
    };
    const Case cases[] = {
        {"all well", (home.path() / "Movies" / "CorvantaCaptures").string(), true, {}, ""},
        {"under a file", (file / "CorvantaCaptures").string(), true, {"OUTPUT_PATH_NOT_WRITABLE"}, "is not a folder"},
        {"a device", "/dev/null", true, {"OUTPUT_PATH_NOT_WRITABLE"}, "/dev/null is not a folder"},
        {"no store", home.str(), false, {"STATE_STORE_UNAVAILABLE"}, "(db: unable to open)"},
        {"neither", "/dev/null", false, {"OUTPUT_PATH_NOT_WRITABLE", "STATE_STORE_UNAVAILABLE"}, "/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EnvReport report;
        add_storage_blockers(report, c.folder, c.storeOpen, "db: unable to open");
        std::vector<std::string> got;
        for (const auto& d : report.blockers) {
            got.push_back(d.code);
            EXPECT_EQ(d.mode, UiMode::BlockingModal);
            EXPECT_FALSE(d.dismissible);
        }
        EXPECT_EQ(got, c.blockers);
        EXPECT_TRUE(report.warnings.empty());
        if (!report.blockers.empty()) {
            EXPECT_NE(report.blockers[0].message.find(c.names), std::string::npos) << report.blockers[0].message;
        }
    }
    EXPECT_FALSE(fs::exists(home.path() / "Movies")) << "the check made the folder";
}

// What a start tries first: the folder is made, takes a file, and is left
// with nothing in it.
TEST(EnvReport, AFolderTakesFilesOrSaysWhyNot) {
    corvanta_test::TempDir home;
    const fs::path folder = home.path() / "Movies" / "CorvantaCaptures";
    std::string err;
    ASSERT_TRUE(folder_takes_files(folder.string(), err)) << err;
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_FALSE(folder_takes_files("/dev/null", err));
    EXPECT_EQ(err, "/dev/null is not a folder");
    EXPECT_FALSE(folder_takes_files("/proc/corvanta-captures", err));
    EXPECT_NE(err.find("/proc"), std::string::npos) << err;
}

}  // namespace
}  // namespace corvanta::service
