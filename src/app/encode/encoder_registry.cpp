#include "app/encode/encoder_registry.h"

#include <mutex>
#include <unordered_map>

#include "app/encode/h264_encoder.h"

namespace app::encode {

namespace encoder_registry_detail {

struct Entry {
    VideoEncoderCaps caps;
    VideoEncoderFactory factory;
};

std::unordered_map<std::string, Entry>& table() {
    static std::unordered_map<std::string, Entry> instance;
    return instance;
}

std::mutex& table_mutex() {
    static std::mutex instance;
    return instance;
}

}  // namespace encoder_registry_detail

void register_video_encoder(std::string id, VideoEncoderCaps caps, VideoEncoderFactory factory) {
    using namespace encoder_registry_detail;
    if (id.empty() || !factory) return;
    std::lock_guard<std::mutex> lock(table_mutex());
    Entry& entry = table()[std::move(id)];
    entry.caps = std::move(caps);
    entry.factory = std::move(factory);
}

std::unique_ptr<IVideoEncoder> create_video_encoder(const std::string& id) {
    using namespace encoder_registry_detail;
    std::lock_guard<std::mutex> lock(table_mutex());
    auto it = table().find(id);
    if (it == table().end() || !it->second.factory) return nullptr;
    return it->second.factory();
}

std::vector<VideoEncoderDescriptor> list_video_encoders() {
    using namespace encoder_registry_detail;
    std::lock_guard<std::mutex> lock(table_mutex());
    std::vector<VideoEncoderDescriptor> out;
    out.reserve(table().size());
    for (const auto& [id, entry] : table()) out.push_back(VideoEncoderDescriptor{id, entry.caps});
    return out;
}

void register_builtin_video_encoders() {
    register_video_encoder(H264Encoder::kId, H264Encoder::builtin_caps(),
                           [] { return std::make_unique<H264Encoder>(); });
}

std::string select_default_encoder_id() { return H264Encoder::kId; }

}  // namespace app::encode
