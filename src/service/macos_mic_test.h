#pragma once
// The microphone test: records a few seconds from the chosen input, encodes
// them to AAC-LC and writes a raw ADTS file into this user's runtime
// directory, for the user to listen to.
//
// Threads: run_mac_mic_test blocks the calling thread for the recording
// time while the input engine's thread encodes; one mutex shares the encoder
// and the clip bytes between the two. Calls share nothing with each other
// or with a recording in progress.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvanta::service {

// seconds: 1 to 30 (0 or less means 3, above 30 means 30); device_uid empty
// for the default input. True with the clip's absolute path, else false with
// one line in err (path untouched).
bool run_mac_mic_test(int seconds, const std::string& device_uid, std::string& path, std::string& err);

namespace macos_mic_test_detail {

inline constexpr const char* kClipName = "corvanta_mic_test.aac";

// The recording time for the requested seconds.
int recording_seconds(int seconds);

// The ADTS sampling-frequency index of a rate, or -1 for a rate that has none.
int adts_sampling_frequency_index(int sample_rate);

// The 7-byte ADTS header (MPEG-4, AAC LC, no CRC) of a packet of
// `payload_bytes`. False for an index outside the table, a channel count
// other than 1 or 2, or a frame too long for the 13-bit length.
bool make_adts_header(size_t payload_bytes, int sampling_index, int channels, uint8_t out[7]);

// <user runtime directory>/corvanta_mic_test.aac, the directory created
// (0700, this user's) when missing.
bool clip_path(std::string& path, std::string& err);

// Replaces the file at `path` (never through a symbolic link) with `bytes`,
// mode 0600; write and close are checked.
bool write_clip(const std::string& path, const std::vector<uint8_t>& bytes, std::string& err);

}  // namespace macos_mic_test_detail

}  // namespace corvanta::service
