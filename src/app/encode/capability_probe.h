#pragma once
// GPU-vendor questions that the encoder routes ask. The only encoder here is
// the software H.264 encoder; no vendor SDK encoder is ever offered.
//
// Threads: any thread; the NVIDIA answer is probed once (double-checked under
// the probe mutex) and cached for the process.

namespace app::encode {

bool has_nvidia_gpu();
bool has_amd_gpu();

namespace capability_probe_detail {
// 0 not probed yet, 1 an NVIDIA GPU is present, 2 none.
int nvidia_cache_state();
}  // namespace capability_probe_detail

}  // namespace app::encode
