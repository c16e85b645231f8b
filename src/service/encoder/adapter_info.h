#pragma once
// The adapter record the API serves: which device does the video encoding.
// Threads: any thread; no state.

#include <cstdint>
#include <string>

namespace corvanta::service {

struct AdapterInfo {
    std::string vendor;
    std::string gpu_name;
    std::string windows_driver_version;
    uint32_t nvenc_driver_major = 0;
    uint32_t nvenc_driver_minor = 0;
    uint32_t nvenc_required_major = 0;
    uint32_t nvenc_required_minor = 0;
};

// Video is encoded in software here, so the record names the encoder that
// does it ("software", "libx264 core <build>") rather than a graphics card.
// Queries nothing that can fail; every call returns the same values.
AdapterInfo probe_adapter_info();

}  // namespace corvanta::service
