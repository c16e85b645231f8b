#pragma once
// The video encoder interface. The Direct3D/NVENC/texture-pool operations
// are never implemented here; their defaults answer without side effects.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/encode/gpu/gpu_types.h"
#include "app/encode/media_types.h"

struct ID3D11Device;

namespace app::encode {

class IVideoEncoder {
public:
    virtual ~IVideoEncoder() = default;

    virtual const char* id() const = 0;
    virtual VideoEncoderCaps caps() const = 0;
    virtual bool initialize(const EncoderSettings& settings, std::string& err) = 0;
    virtual bool encode(const EncodeFrame& frame, std::string& err) = 0;
    // Appends every packet completed since the last call; `out` is not cleared.
    virtual bool poll_packets(std::vector<EncodedPacket>& out, std::string& err, bool flush) = 0;
    // The avcC record once the first key frame exists; false (out untouched) before.
    virtual bool get_extradata(std::vector<uint8_t>& out) const = 0;
    virtual void shutdown() = 0;
    virtual bool update_bitrate(int32_t kbps) = 0;

    virtual int32_t encoder_utilization_percent() const { return -1; }
    virtual uint64_t consume_nvenc_lock_wait_ms() { return 0; }
    virtual uint64_t consume_copy_sync_us() { return 0; }
    virtual uint64_t consume_map_us() { return 0; }
    virtual uint64_t consume_submit_us() { return 0; }
    virtual void bind_d3d11_device(ID3D11Device* /*device*/) {}
    virtual const char* active_input_path() const { return ""; }
    virtual bool defers_slot_release() const { return false; }
    virtual void set_slot_release_callback(std::function<void(int)> /*callback*/) {}
    virtual void bind_capture_device(const gpu::CaptureDeviceHandle& /*device*/) {}
    virtual std::unique_ptr<gpu::IGpuTexturePool> create_input_pool(
        const gpu::IGpuTexturePool::Config& /*config*/, std::string& /*err*/) {
        return nullptr;
    }
};

}  // namespace app::encode
