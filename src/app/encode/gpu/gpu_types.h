#pragma once
// Image and device handles that travel with frames from the capturer to the
// video encoder. On Linux the image is a platform::PixelBuffer.

#include <cstdint>

namespace app::encode::gpu {

// Does not own the image: it is valid for the frame callback's duration; a
// consumer that keeps it retains it (platform::PixelBuffer::retain).
struct GpuFrameHandle {
    void* native_texture = nullptr;
    void* reserved0 = nullptr;
    void* reserved1 = nullptr;
    void* reserved2 = nullptr;
    int32_t slot = -1;
};

// Names a capture device; always empty here.
struct CaptureDeviceHandle {
    void* device = nullptr;
    void* context = nullptr;
};

// Nothing in this system implements or constructs a texture pool; the type
// exists so that IVideoEncoder keeps its shape.
class IGpuTexturePool {
public:
    struct Config {};
    virtual ~IGpuTexturePool() = default;
};

}  // namespace app::encode::gpu
