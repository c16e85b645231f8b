#pragma once
// Byte-level H.264 helpers: start codes and NAL units of Annex B streams, the
// length-prefixed form used inside MP4 samples, and the avcC record built from
// one SPS and one PPS. Stateless; a bad input gives an empty result.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace app::encode {

// The AVC decoder configuration record for one SPS and one PPS (whole NAL
// units, header byte included, no start code). Empty when either is empty or
// 65536 bytes or longer.
std::vector<uint8_t> build_avcc(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);

// Every NAL unit of an Annex B buffer, each behind a 4-byte big-endian length.
// With `strip_parameter_sets`, SEI, SPS, PPS and access unit delimiters are
// left out. A buffer without any start code is taken as one bare NAL unit.
std::vector<uint8_t> annexb_to_avcc(const uint8_t* data, size_t size, bool strip_parameter_sets);

// A copy of the first NAL unit whose type equals the low 5 bits of `nal_type`.
std::vector<uint8_t> find_first_nal(const uint8_t* data, size_t size, uint8_t nal_type);

bool is_idr_nal_unit(uint8_t nal_header);

namespace nal_util_detail {

bool should_strip(uint8_t nal_header);

// Offset and length (3 or 4) of the first start code at or after `from`;
// (size, 0) when there is none.
std::pair<size_t, size_t> find_start_code(const uint8_t* data, size_t size, size_t from);

void append_avcc_nal(std::vector<uint8_t>& out, const uint8_t* nal, size_t size);

}  // namespace nal_util_detail

}  // namespace app::encode
