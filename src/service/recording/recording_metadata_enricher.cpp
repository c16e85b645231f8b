#include "service/recording/recording_metadata_enricher.h"

#include <algorithm>

#include "platform/machine_info.h"
#include "util/fd_io.h"

namespace corvanta::service {

namespace recording_metadata_enricher_detail {

nlohmann::json FpsBreakdown::to_json() const {
    return nlohmann::json{
        {"cfr_avg", cfr_avg},
        {"cfr_ratio", cfr_ratio},
        {"dead_capture_detected", dead_capture_detected},
        {"fps_low_detected", fps_low_detected},
        {"muxed_avg", muxed_avg},
        {"real_avg", real_avg},
    };
}

FpsBreakdown compute_fps_breakdown(uint64_t framesReceived, uint64_t framesEmitted, uint64_t videoSamplesMuxed,
                                   uint64_t activeNs, int32_t fps) {
    FpsBreakdown b;
    b.seconds = static_cast<double>(activeNs) / 1e9;
    b.frames = videoSamplesMuxed != 0 ? videoSamplesMuxed : framesEmitted;
    b.real = std::min(b.frames, framesReceived);
    b.repeats = b.frames - b.real;
    b.cfr_ratio = b.frames != 0 ? static_cast<double>(b.repeats) / static_cast<double>(b.frames) : 0.0;
    if (b.seconds > 0) {
        b.cfr_avg = static_cast<double>(b.repeats) / b.seconds;
        b.muxed_avg = static_cast<double>(b.frames) / b.seconds;
        b.real_avg = static_cast<double>(b.real) / b.seconds;
        b.fps_low_detected = b.real_avg < static_cast<double>(fps) * 50.0 / 60.0;
    }
    b.dead_capture_detected = b.cfr_ratio > 0.5;
    return b;
}

std::string sibling_path(const std::string& mp4Path, const char* suffix) {
    const size_t slash = mp4Path.rfind('/');
    const size_t dot = mp4Path.rfind('.');
    const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (has_extension ? mp4Path.substr(0, dot) : mp4Path) + suffix;
}

bool write_json_file(const std::string& path, const nlohmann::json& doc, std::string& err,
                     const WholeFileWriter& writer) {
    // Text read from the machine may hold bytes that are not UTF-8.
    const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return writer ? writer(path, text, err) : util::writeFileWhole(path, text, err);
}

}  // namespace recording_metadata_enricher_detail

nlohmann::json collectSafeRecordingHardwareMetadata() {
    return nlohmann::json{
        {"cpu", {{"arch", platform::machine_cpu_architecture()}, {"brand", platform::machine_cpu_brand()}}},
        {"encoder", platform::machine_video_encoder()},
        {"gpu", {{"name", platform::machine_model()}, {"vendor_name", platform::machine_vendor()}}},
        {"platform", platform::machine_platform()},
    };
}

nlohmann::json buildRecordingMediaMetrics(const RecordingMediaMetricsInput& input) {
    nlohmann::json metrics{
        {"duration_seconds", input.duration_seconds},
        {"fps_target", input.fps_target},
        {"frame_count_muxed", input.frame_count_muxed},
        {"height", input.height},
        {"width", input.width},
    };
    if (input.duration_seconds > 0)
        metrics["fps_muxed"] = static_cast<double>(input.frame_count_muxed) / input.duration_seconds;
    return metrics;
}

std::string redactCorvantaCapturesPath(const std::filesystem::path& path) { return path.filename().string(); }

}  // namespace corvanta::service
