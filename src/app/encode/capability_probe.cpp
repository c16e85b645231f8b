#include "app/encode/capability_probe.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace app::encode {

namespace capability_probe_detail {

std::atomic<int32_t> nvidia_cache{0};

std::mutex& probe_mutex() {
    static std::mutex instance;
    return instance;
}

// No encoder of this build drives an NVIDIA device, so its presence never
// makes an encoder available.
bool probe_nvidia_now() { return false; }

int nvidia_cache_state() { return nvidia_cache.load(std::memory_order_acquire); }

}  // namespace capability_probe_detail

bool has_nvidia_gpu() {
    using namespace capability_probe_detail;
    int32_t cached = nvidia_cache.load(std::memory_order_acquire);
    if (cached != 0) return cached == 1;
    std::lock_guard<std::mutex> lock(probe_mutex());
    cached = nvidia_cache.load(std::memory_order_acquire);
    if (cached != 0) return cached == 1;
    const bool present = probe_nvidia_now();
    nvidia_cache.store(present ? 1 : 2, std::memory_order_seq_cst);
    return present;
}

bool has_amd_gpu() { return false; }

}  // namespace app::encode
