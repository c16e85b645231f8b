#include "app/encode/nal_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace app::encode;
using Bytes = std::vector<uint8_t>;

TEST(BuildAvcc, LaysOutTheRecord) {
    const Bytes sps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
    const Bytes pps = {0x68, 0xEB, 0xE3, 0xCB};
    const Bytes expected = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x06, 0x67, 0x64, 0x00, 0x1F, 0xAC,
                            0xD9, 0x01, 0x00, 0x04, 0x68, 0xEB, 0xE3, 0xCB};
    EXPECT_EQ(build_avcc(sps, pps), expected);
}

TEST(BuildAvcc, ShortAndOversizedParameterSets) {
    const Bytes pps = {0x68, 0xCE};
    // A 1-byte SPS: profile, compatibility and level fall back to 0.
    EXPECT_EQ(build_avcc({0x67}, pps), (Bytes{0x01, 0x00, 0x00, 0x00, 0xFF, 0xE1, 0x00, 0x01, 0x67, 0x01, 0x00,
                                              0x02, 0x68, 0xCE}));
    EXPECT_EQ(build_avcc({0x67, 0x4D}, pps)[1], 0x4D);
    EXPECT_EQ(build_avcc({0x67, 0x4D}, pps)[2], 0x00);

    Bytes big(65535, 0xAB);
    big[0] = 0x67;
    const Bytes record = build_avcc(big, pps);
    ASSERT_EQ(record.size(), 11u + 65535 + 2);
    EXPECT_EQ(record[6], 0xFF);
    EXPECT_EQ(record[7], 0xFF);
    big.push_back(0xAB);  // 65536 bytes: the 16-bit length cannot say it
    EXPECT_TRUE(build_avcc(big, pps).empty());
    EXPECT_TRUE(build_avcc({0x67, 0x64}, {}).empty());
    EXPECT_TRUE(build_avcc({}, pps).empty());
}

TEST(AnnexbToAvcc, ConvertsAndStrips) {
    // 00 00 00 01 SPS, 00 00 01 PPS, 00 00 01 IDR slice.
    const Bytes stream = {0, 0, 0, 1, 0x67, 0x64, 0x1F, 0, 0, 1, 0x68, 0xEE, 0, 0, 1, 0x65, 0x88, 0x84};
    struct Case {
        bool strip;
        Bytes expected;
    } cases[] = {
        {true, {0, 0, 0, 3, 0x65, 0x88, 0x84}},
        {false, {0, 0, 0, 3, 0x67, 0x64, 0x1F, 0, 0, 0, 2, 0x68, 0xEE, 0, 0, 0, 3, 0x65, 0x88, 0x84}},
    };
    for (const auto& c : cases) EXPECT_EQ(annexb_to_avcc(stream.data(), stream.size(), c.strip), c.expected) << c.strip;
}

TEST(AnnexbToAvcc, EdgeCases) {
    struct Case {
        const char* name;
        Bytes input;
        bool strip;
        Bytes expected;
    } cases[] = {
        {"bare unit", {0x65, 0x11, 0x22}, false, {0, 0, 0, 3, 0x65, 0x11, 0x22}},
        {"bare SEI stripped", {0x06, 0x05, 0x01}, true, {}},
        {"bare SEI kept", {0x06, 0x05}, false, {0, 0, 0, 2, 0x06, 0x05}},
        {"start code at the end", {0, 0, 1, 0x41, 0x9A, 0, 0, 1}, false, {0, 0, 0, 2, 0x41, 0x9A}},
        {"leading garbage ignored", {0xAA, 0xBB, 0, 0, 1, 0x41}, false, {0, 0, 0, 1, 0x41}},
        // Extra zeros before a 4-byte start code stay with the previous unit.
        {"trailing zeros", {0, 0, 1, 0x41, 0, 0, 0, 0, 1, 0x01}, false, {0, 0, 0, 2, 0x41, 0, 0, 0, 0, 1, 0x01}},
        {"empty", {}, false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(annexb_to_avcc(c.input.empty() ? nullptr : c.input.data(), c.input.size(), c.strip), c.expected)
            << c.name;
    }
    EXPECT_TRUE(annexb_to_avcc(nullptr, 10, false).empty());
}

TEST(FindFirstNal, FindsByTypeBits) {
    const Bytes stream = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x67, 0x4D};
    EXPECT_EQ(find_first_nal(stream.data(), stream.size(), 7), (Bytes{0x67, 0x42}));
    EXPECT_EQ(find_first_nal(stream.data(), stream.size(), 0x68), (Bytes{0x68, 0xCE}));  // low 5 bits
    EXPECT_TRUE(find_first_nal(stream.data(), stream.size(), 5).empty());
    const Bytes bare = {0x67, 0x42};
    EXPECT_TRUE(find_first_nal(bare.data(), bare.size(), 7).empty());  // no start code
    EXPECT_TRUE(find_first_nal(nullptr, 4, 7).empty());
}

TEST(NalHeaders, TypeTests) {
    struct Case {
        uint8_t header;
        bool idr;
        bool strip;
    } cases[] = {
        {0x65, true, false}, {0x25, true, false}, {0x61, false, false}, {0x06, false, true},
        {0x67, false, true}, {0x68, false, true}, {0x09, false, true},  {0x0A, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_idr_nal_unit(c.header), c.idr) << int(c.header);
        EXPECT_EQ(nal_util_detail::should_strip(c.header), c.strip) << int(c.header);
    }
}

TEST(FindStartCode, ThreeAndFourByteCodes) {
    const Bytes b = {0x11, 0, 0, 1, 0x22, 0, 0, 0, 1, 0x33};
    EXPECT_EQ(nal_util_detail::find_start_code(b.data(), b.size(), 0), (std::pair<size_t, size_t>{1, 3}));
    EXPECT_EQ(nal_util_detail::find_start_code(b.data(), b.size(), 2), (std::pair<size_t, size_t>{5, 4}));
    EXPECT_EQ(nal_util_detail::find_start_code(b.data(), b.size(), 6), (std::pair<size_t, size_t>{6, 3}));
    EXPECT_EQ(nal_util_detail::find_start_code(b.data(), b.size(), 7), (std::pair<size_t, size_t>{b.size(), 0}));
    const Bytes shortBuf = {0, 0};
    EXPECT_EQ(nal_util_detail::find_start_code(shortBuf.data(), 2, 0), (std::pair<size_t, size_t>{2, 0}));
}

}  // namespace
