#include "app/encode/nal_util.h"

namespace app::encode {

namespace nal_util_detail {

constexpr uint8_t kTypeMask = 0x1F;
constexpr uint64_t kMaxLengthPrefixed = 0xFFFFFFFFull;

bool should_strip(uint8_t nal_header) {
    const uint8_t type = nal_header & kTypeMask;
    return type == 6 || type == 7 || type == 8 || type == 9;
}

std::pair<size_t, size_t> find_start_code(const uint8_t* data, size_t size, size_t from) {
    if (data == nullptr) return {size, 0};
    for (size_t i = from; i + 3 <= size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0) continue;
        if (data[i + 2] == 1) return {i, 3};
        if (i + 4 <= size && data[i + 2] == 0 && data[i + 3] == 1) return {i, 4};
    }
    return {size, 0};
}

void append_avcc_nal(std::vector<uint8_t>& out, const uint8_t* nal, size_t size) {
    const uint32_t length = static_cast<uint32_t>(size);
    out.push_back(static_cast<uint8_t>(length >> 24));
    out.push_back(static_cast<uint8_t>(length >> 16));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), nal, nal + size);
}

// Calls visit(nal, size) for every non-empty NAL unit after the first start
// code; stops early when visit returns false. Returns false when the buffer
// holds no start code at all.
template <typename Visit>
bool for_each_nal(const uint8_t* data, size_t size, Visit&& visit) {
    auto [first, first_len] = find_start_code(data, size, 0);
    if (first_len == 0) return false;
    size_t pos = first + first_len;
    while (pos < size) {
        auto [next, next_len] = find_start_code(data, size, pos);
        const size_t end = next_len == 0 ? size : next;
        if (end > pos && !visit(data + pos, end - pos)) return true;
        if (next_len == 0) break;
        pos = next + next_len;
    }
    return true;
}

}  // namespace nal_util_detail

std::vector<uint8_t> build_avcc(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
    if (sps.empty() || pps.empty() || sps.size() >= 65536 || pps.size() >= 65536) return {};
    const size_t s = sps.size();
    const size_t p = pps.size();
    std::vector<uint8_t> out;
    out.reserve(11 + s + p);
    out.push_back(1);
    out.push_back(s >= 2 ? sps[1] : 0);
    out.push_back(s >= 3 ? sps[2] : 0);
    out.push_back(s >= 4 ? sps[3] : 0);
    out.push_back(0xFF);
    out.push_back(0xE1);
    out.push_back(static_cast<uint8_t>(s >> 8));
    out.push_back(static_cast<uint8_t>(s));
    out.insert(out.end(), sps.begin(), sps.end());
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(p >> 8));
    out.push_back(static_cast<uint8_t>(p));
    out.insert(out.end(), pps.begin(), pps.end());
    return out;
}

std::vector<uint8_t> annexb_to_avcc(const uint8_t* data, size_t size, bool strip_parameter_sets) {
    using namespace nal_util_detail;
    if (data == nullptr || size == 0) return {};
    std::vector<uint8_t> out;
    out.reserve(size + 4);
    bool too_long = false;
    const bool had_start_code = for_each_nal(data, size, [&](const uint8_t* nal, size_t len) {
        if (static_cast<uint64_t>(len) > kMaxLengthPrefixed) {
            too_long = true;
            return false;
        }
        if (!(strip_parameter_sets && should_strip(nal[0]))) append_avcc_nal(out, nal, len);
        return true;
    });
    if (too_long) return {};
    if (had_start_code) return out;

    if (static_cast<uint64_t>(size) > kMaxLengthPrefixed) return {};
    if (strip_parameter_sets && should_strip(data[0])) return {};
    append_avcc_nal(out, data, size);
    return out;
}

std::vector<uint8_t> find_first_nal(const uint8_t* data, size_t size, uint8_t nal_type) {
    using namespace nal_util_detail;
    std::vector<uint8_t> found;
    if (data == nullptr) return found;
    const uint8_t wanted = nal_type & kTypeMask;
    for_each_nal(data, size, [&](const uint8_t* nal, size_t len) {
        if ((nal[0] & kTypeMask) != wanted) return true;
        found.assign(nal, nal + len);
        return false;
    });
    return found;
}

bool is_idr_nal_unit(uint8_t nal_header) { return (nal_header & nal_util_detail::kTypeMask) == 5; }

}  // namespace app::encode
