#include "service/recording/recording_metadata_enricher.h"

#include <gtest/gtest.h>

#include "platform/machine_info.h"
#include "support/test_env.h"

namespace {

using namespace corvanta::service;
using namespace corvanta::service::recording_metadata_enricher_detail;

TEST(FpsBreakdown, RatesRatiosAndFlags) {
    struct Case {
        const char* name;
        uint64_t received, emitted, muxed, active_ns;
        int32_t fps;
        uint64_t frames, real;
        double muxed_avg, real_avg, cfr_avg, cfr_ratio;
        bool dead, low;
    } cases[] = {
        {"mostly repeats", 150, 600, 600, 10'000'000'000, 60, 600, 150, 60.0, 15.0, 45.0, 0.75, true, true},
        {"more screen frames than muxed", 700, 600, 600, 10'000'000'000, 60, 600, 600, 60.0, 60.0, 0.0, 0.0, false,
         false},
        {"no muxed count: the emitted one", 60, 120, 0, 2'000'000'000, 60, 120, 60, 60.0, 30.0, 30.0, 0.5, false,
         true},
        {"no active time", 10, 100, 100, 0, 60, 100, 10, 0.0, 0.0, 0.0, 0.9, true, false},
        {"nothing at all", 0, 0, 0, 0, 60, 0, 0, 0.0, 0.0, 0.0, 0.0, false, false},
        // 5 x 50 / 60 = 4.1667 frames/s is the local recorder's threshold.
        {"5 fps at 4.2 real", 42, 50, 50, 10'000'000'000, 5, 50, 42, 5.0, 4.2, 0.8, 0.16, false, false},
        {"5 fps at 4.1 real", 41, 50, 50, 10'000'000'000, 5, 50, 41, 5.0, 4.1, 0.9, 0.18, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FpsBreakdown b = compute_fps_breakdown(c.received, c.emitted, c.muxed, c.active_ns, c.fps);
        EXPECT_EQ(b.frames, c.frames);
        EXPECT_EQ(b.real, c.real);
        EXPECT_EQ(b.repeats, c.frames - c.real);
        EXPECT_DOUBLE_EQ(b.muxed_avg, c.muxed_avg);
        EXPECT_DOUBLE_EQ(b.real_avg, c.real_avg);
        EXPECT_DOUBLE_EQ(b.cfr_avg, c.cfr_avg);
        EXPECT_DOUBLE_EQ(b.cfr_ratio, c.cfr_ratio);
        EXPECT_EQ(b.dead_capture_detected, c.dead);
        EXPECT_EQ(b.fps_low_detected, c.low);

        const nlohmann::json j = b.to_json();
        EXPECT_EQ(j.size(), 6u);
        EXPECT_TRUE(j["cfr_avg"].is_number_float());
        EXPECT_TRUE(j["muxed_avg"].is_number_float());
        EXPECT_EQ(j["dead_capture_detected"], c.dead);
        EXPECT_EQ(j["fps_low_detected"], c.low);
    }
}

TEST(RecordingMediaMetrics, FpsMuxedOnlyWithDuration) {
    RecordingMediaMetricsInput in{"/rec/a.mp4", 10.0, 600, 1920, 1080, 60};
    nlohmann::json m = buildRecordingMediaMetrics(in);
    EXPECT_EQ(m, (nlohmann::json{{"duration_seconds", 10.0},
                                 {"fps_muxed", 60.0},
                                 {"fps_target", 60},
                                 {"frame_count_muxed", 600},
                                 {"height", 1080},
                                 {"width", 1920}}));
    EXPECT_TRUE(m["duration_seconds"].is_number_float());
    EXPECT_TRUE(m["frame_count_muxed"].is_number_unsigned());

    in.duration_seconds = 0.0;
    m = buildRecordingMediaMetrics(in);
    EXPECT_FALSE(m.contains("fps_muxed"));
    EXPECT_EQ(m.size(), 5u);
}

TEST(RecordingHardwareMetadata, DescribesThisMachineAndNothingElse) {
    const nlohmann::json hw = collectSafeRecordingHardwareMetadata();
    EXPECT_EQ(hw, (nlohmann::json{
                      {"cpu", {{"arch", platform::machine_cpu_architecture()}, {"brand", platform::machine_cpu_brand()}}},
                      {"encoder", "x264"},
                      {"gpu", {{"name", platform::machine_model()}, {"vendor_name", platform::machine_vendor()}}},
                      {"platform", "linux"},
                  }));
    EXPECT_FALSE(hw["cpu"]["arch"].get<std::string>().empty());
}

TEST(RecordingMetadataPaths, SiblingsAndRedaction) {
    struct Sibling {
        const char* mp4;
        const char* suffix;
        const char* expected;
    } siblings[] = {
        {"/rec/2024-05-01_20-15-00.mp4", "_meta.json", "/rec/2024-05-01_20-15-00_meta.json"},
        {"/rec/a.mp4", "_input.csv", "/rec/a_input.csv"},
        {"/rec.d/clip", "_meta.json", "/rec.d/clip_meta.json"},
        {"/rec.d/a", "_input.csv", "/rec.d/a_input.csv"},
        {"video.mp4", "_meta.json", "video_meta.json"},
        {"a.b.mp4", "_meta.json", "a.b_meta.json"},
        {"clip", "_meta.json", "clip_meta.json"},
    };
    for (const auto& s : siblings) EXPECT_EQ(sibling_path(s.mp4, s.suffix), s.expected) << s.mp4;

    struct Redact {
        const char* path;
        const char* expected;
    } redactions[] = {
        {"/Users/x/Captures/game/a.mp4", "a.mp4"},
        {"a.mp4", "a.mp4"},
        {"/home/someone/Videos/", ""},
        {"", ""},
    };
    for (const auto& r : redactions) EXPECT_EQ(redactCorvantaCapturesPath(r.path), r.expected) << r.path;
}

TEST(RecordingMetadataFile, SortedIndentedUtf8WithoutFinalNewline) {
    corvanta_test::TempDir dir;
    const std::string path = (dir / "a_meta.json").string();
    corvanta_test::writeFile(path, std::string(4096, 'x'));  // replaced, not appended to
    nlohmann::json doc;
    doc["platform"] = "linux";
    doc["hardware"] = {{"cpu", {{"brand", "Caf\xC3\xA9 CPU"}}}};
    doc["fps_breakdown"] = {{"b", 1}, {"a", 2}};
    std::string err;
    ASSERT_TRUE(write_json_file(path, doc, err)) << err;
    EXPECT_EQ(corvanta_test::readFile(path),
              "{\n  \"fps_breakdown\": {\n    \"a\": 2,\n    \"b\": 1\n  },\n  \"hardware\": {\n    \"cpu\": {\n"
              "      \"brand\": \"Caf\xC3\xA9 CPU\"\n    }\n  },\n  \"platform\": \"linux\"\n}");

    // Bytes that are not UTF-8 (a firmware string) do not stop the write.
    doc["hardware"]["cpu"]["brand"] = "bad \xFF byte";
    ASSERT_TRUE(write_json_file(path, doc, err)) << err;
    EXPECT_NE(corvanta_test::readFile(path).find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

TEST(RecordingMetadataFile, FailedWritesAreReported) {
    corvanta_test::TempDir dir;
    const std::string missing = (dir / "missing" / "a_meta.json").string();
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {missing, "cannot create a temporary file for " + missing + ": No such file or directory"},
        // A folder or a device at the sidecar's name is left alone.
        {dir.str(), "cannot replace " + dir.str() + ": not a file"},
        {"/dev/full", "cannot replace /dev/full: not a file"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_FALSE(write_json_file(c.path, nlohmann::json{{"platform", "linux"}}, err)) << c.path;
        EXPECT_EQ(err, c.error);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a temporary was left behind";
}

}  // namespace
