#pragma once
// The recording's metadata: the hardware description (also served by the
// hardware snapshot route), the media metrics, the frame-rate breakdown of
// the metadata sidecar, and a path reducer that keeps only a file name.
//
// Stateless; safe on any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvanta::service {

struct RecordingMediaMetricsInput {
    std::string path;  // carried along; the metrics do not use it
    double duration_seconds = 0.0;
    uint64_t frame_count_muxed = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps_target = 0;
};

// {"cpu": {"arch", "brand"}, "encoder", "gpu": {"name", "vendor_name"},
// "platform"} of this machine; every call reads afresh.
nlohmann::json collectSafeRecordingHardwareMetadata();

nlohmann::json buildRecordingMediaMetrics(const RecordingMediaMetricsInput& input);

// The file name alone; empty when the path ends in a separator.
std::string redactCorvantaCapturesPath(const std::filesystem::path& path);

namespace recording_metadata_enricher_detail {

// How many of the muxed frames were real screen frames and how many were
// repeats made to keep the constant rate.
struct FpsBreakdown {
    double seconds = 0.0;
    uint64_t frames = 0;
    uint64_t real = 0;
    uint64_t repeats = 0;
    double cfr_avg = 0.0;
    double cfr_ratio = 0.0;
    double muxed_avg = 0.0;
    double real_avg = 0.0;
    bool dead_capture_detected = false;
    bool fps_low_detected = false;

    nlohmann::json to_json() const;
};

FpsBreakdown compute_fps_breakdown(uint64_t framesReceived, uint64_t framesEmitted, uint64_t videoSamplesMuxed,
                                   uint64_t activeNs, int32_t fps);

// The path without its extension (from the last "." after the last "/")
// followed by `suffix`.
std::string sibling_path(const std::string& mp4Path, const char* suffix);

// Writes the object indented by 2, UTF-8, no final line feed, as the whole
// file (util::writeFileWhole): a failed write leaves no file, or the old one.
// False with err naming the file and the cause.
// `writer` stands in for util::writeFileWhole when given.
using WholeFileWriter = std::function<bool(const std::string& path, const std::string& bytes, std::string& err)>;
bool write_json_file(const std::string& path, const nlohmann::json& doc, std::string& err,
                     const WholeFileWriter& writer = {});

}  // namespace recording_metadata_enricher_detail

}  // namespace corvanta::service
